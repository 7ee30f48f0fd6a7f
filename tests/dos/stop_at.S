# STOPAT.COM, for the DOS tests: stands in for a Ctrl-C or a failing disk at a chosen DOS call.
# It stays resident on int 21h. Armed, it counts the calls of one function, or of every function
# from 36h on but 4Bh-4Dh (the file calls, not those that set a program up, start it or end it),
# and before the Nth it raises what DOS would raise there:
#
#   STOPAT C 40 3    Ctrl-C: int 23h, as DOS does at a call when BREAK is ON
#   STOPAT A 3F 2    a critical error: int 24h, and what DOS does with the answer "Abort"
#   STOPAT F 3F 2    the same, answered "Fail"
#   STOPAT C ** 7    the seventh file call of any kind
#   STOPAT A 40 7 2  the seventh call of 40h and the one after it, as a disk that keeps failing
#   STOPAT           ERRORLEVEL 1 if the last arming fired, 0 if not
#
# It also stands in for COMMAND.COM's own handlers, which a program finds in place unless it
# sets its own: at Ctrl-C the program ends, and a critical error is answered "Abort" (or, armed
# with F, "Fail"); Abort ends the program too. DOS puts back the vectors of int 23h and 24h that a program's PSP holds when the
# program ends, so these go into STOPAT's PSP before it stays resident.
    .code16
    .section .startup, "ax"
    .globl _start
_start:
    jmp main

previous_21:    .long 0
armed:          .byte 0
kind:           .byte 0     # 'C', 'A' or 'F'
function:       .byte 0
any_function:   .byte 0
fired:          .byte 0
countdown:      .word 0
repeats:        .word 0     # the calls that fire in a row

hook_21:
    cmp $0xFB, %ah              # STOPAT's own call, BX 'ST': AL 0 asks, AL 1 arms
    jne 1f
    cmp $0x5354, %bx
    je own_call
1:  cmpb $0, %cs:armed
    je chain
    cmpb $0, %cs:any_function
    je 2f
    cmp $0x36, %ah
    jb chain
    cmp $0x4B, %ah              # 4Bh-4Dh: running a program (DOSBox's shell too), ending one
    jb count
    cmp $0x4D, %ah
    jbe chain
    jmp count
2:  cmp %cs:function, %ah
    jne chain
count:
    decw %cs:countdown
    jnz chain
    movb $1, %cs:fired
    decw %cs:repeats
    jz 13f
    movw $1, %cs:countdown      # the next call fires too
    jmp 14f
13: movb $0, %cs:armed
14:
    cmpb $'C', %cs:kind
    jne critical_error
    int $0x23                   # returns when the program goes on; DOS then makes the call
    jmp chain

# Drive C: not ready while writing data; Fail, Retry and Ignore allowed.
critical_error:
    pusha
    push %ds
    push %es
    mov $0x3F02, %ax
    mov $0x0002, %di
    mov %cs, %bp
    mov $device_header, %si
    int $0x24
    pop %es
    pop %ds
    cmp $2, %al
    je abort
    cmp $3, %al
    je fail
    popa
    jmp chain                   # Retry, Ignore: the call is made
fail:
    popa
    mov $0x53, %ax              # "fail on int 24h", carry set
    push %bp
    mov %sp, %bp
    orw $1, 6(%bp)
    pop %bp
    iret
abort:
    popa
    mov $0x4C00, %ax
    int $0x21

chain:
    ljmp *%cs:previous_21

own_call:
    mov $0x4F4B, %bx            # 'OK': resident
    cmp $0, %al
    jne 3f
    mov %cs:fired, %al
    iret
3:  mov %cl, %cs:kind
    mov %ch, %cs:function
    mov %dh, %cs:any_function
    mov %si, %cs:countdown
    mov %bp, %cs:repeats
    movb $0, %cs:fired
    movb $1, %cs:armed
    iret

default_23:
    mov $0x4C00, %ax
    int $0x21

default_24:
    mov $2, %al
    cmpb $'F', %cs:kind
    jne 15f
    mov $3, %al
15: iret

device_header:
    .long -1
    .word 0x8000
resident_end:

# ---- the transient part: the command tail, installing, arming --------------------------------

main:
    mov $0x81, %si
    call skip_blanks
    cmpb $0x0D, (%si)
    je ask
    lodsb
    and $0xDF, %al              # the kind, in capitals
    mov %al, %cl
    call skip_blanks
    xor %dh, %dh
    cmpb $'*', (%si)
    jne 4f
    mov $1, %dh
    add $2, %si
    jmp 5f
4:  call hex_digit
    shl $4, %al
    mov %al, %ch
    call hex_digit
    or %al, %ch
5:  call decimal
    mov %bx, %di                # the count
    call decimal
    cmp $0, %bx
    jne 7f
    inc %bx                     # one call fires unless told otherwise
7:  mov %bx, %bp
    call install
    mov %di, %si
    mov $0xFB01, %ax
    mov $0x5354, %bx
    int $0x21
    xor %al, %al
    jmp leave

ask:
    call install
    mov $0xFB00, %ax
    mov $0x5354, %bx
    int $0x21

# With AL the exit status: resident if this copy has just been installed.
leave:
    cmpb $0, installed
    jne 8f
    mov $0x4C, %ah
    int $0x21
8:  mov $0x31, %ah
    mov $resident_end + 15, %dx     # paragraphs from the PSP on
    shr $4, %dx
    int $0x21

install:
    push %cx
    push %dx
    mov $0xFB00, %ax
    mov $0x5354, %bx
    int $0x21
    cmp $0x4F4B, %bx
    je 9f
    mov $0x3521, %ax
    int $0x21
    mov %bx, previous_21
    mov %es, previous_21 + 2
    push %cs
    pop %es
    mov $0x2521, %ax
    mov $hook_21, %dx
    int $0x21
    movw $default_23, 0x0E      # the PSP's int 23h and 24h
    mov %cs, 0x10
    movw $default_24, 0x12
    mov %cs, 0x14
    movb $1, installed
9:  pop %dx
    pop %cx
    ret

# The decimal number at SI, blanks before it skipped, into BX; 0 if there is none.
decimal:
    call skip_blanks
    xor %bx, %bx
6:  mov (%si), %al
    sub $'0', %al
    cmp $9, %al
    ja 16f
    inc %si
    imul $10, %bx
    xor %ah, %ah
    add %ax, %bx
    jmp 6b
16: ret

skip_blanks:
    cmpb $' ', (%si)
    je 10f
    cmpb $'\t', (%si)
    jne 11f
10: inc %si
    jmp skip_blanks
11: ret

hex_digit:
    lodsb
    sub $'0', %al
    cmp $9, %al
    jbe 12f
    and $0xDF, %al
    sub $7, %al
12: ret

installed: .byte 0
