# The start of BRISOL.COM. DOS loads a .COM file at offset 100h of a segment, after the 256-byte
# program segment prefix (PSP), with CS, DS, ES and SS all holding that segment and SP near its
# top. The compiled code is 32-bit code in real mode (.code16gcc), so this first checks, in
# 8086 code, that the processor is a 386 or later and that DOS gave the program the whole
# 64 KiB segment; then it clears the high half of ESP, through which the compiled code addresses
# its stack, zeroes the BSS, which DOS does not, and calls dos_main, whose result is the exit
# status.
    .code16
    .section .startup, "ax"
    .globl _start
_start:
    cld

    # FLAGS bits 12-15 cannot be cleared on an 8086 or 80186, nor set on a 286 in real mode.
    pushf
    pop %bx
    mov %bx, %ax
    and $0x0FFF, %ax
    push %ax
    popf
    pushf
    pop %ax
    and $0xF000, %ax
    cmp $0xF000, %ax
    je no_386
    mov %bx, %ax
    or $0x7000, %ax
    push %ax
    popf
    pushf
    pop %ax
    push %bx
    popf
    test $0x7000, %ax
    jz no_386

    # PSP offset 2: the segment just past the memory that DOS gave the program.
    mov 2, %ax
    mov %cs, %dx
    sub %dx, %ax
    cmp $0x1000, %ax
    jb no_memory

    movzwl %sp, %esp
    mov $__bss_start, %di
    mov $__bss_end, %cx
    sub %di, %cx
    xor %al, %al
    rep stosb

    .code16gcc
    call dos_main               # a 32-bit call and return, as in the compiled code
    mov $0x4C, %ah              # AL holds the exit status
    int $0x21

    .code16
no_386:
    mov $needs_386, %dx
    jmp give_up
no_memory:
    mov $needs_memory, %dx
give_up:
    mov $0x09, %ah              # prints the text up to its '$'
    int $0x21
    mov $0x4C01, %ax
    int $0x21

needs_386:
    .ascii "BRISOL needs a 386 or later.\r\n$"
needs_memory:
    .ascii "Not enough memory for BRISOL.\r\n$"

# The handlers of Ctrl-C (int 23h) and of critical errors (int 24h); stopping.cpp says what the
# run does when stopped. DOS puts back the vectors it found when the program ends. Called from
# the compiled code, so with a 32-bit call and return; EBX is the caller's.
    .globl dos_install_stop_handlers
dos_install_stop_handlers:
    push %bx
    push %es
    mov $0x3524, %ax
    int $0x21
    mov %bx, previous_critical_error
    mov %es, previous_critical_error + 2
    pop %es
    mov $0x2523, %ax
    mov $break_handler, %dx
    int $0x21
    mov $0x2524, %ax
    mov $critical_error_handler, %dx
    int $0x21
    pop %bx
    retl

# DOS calls it on the program's stack with the registers of the interrupted call, which it makes
# again after an IRET. dos_break ends the run, or returns when the stop has to wait.
break_handler:
    pushal
    push %ds
    push %es
    mov %cs, %ax
    mov %ax, %ds
    mov %ax, %es
    cld
    calll dos_break
    pop %es
    pop %ds
    popal
    iret

# On DOS's stack, where no compiled code may run and only DOS calls 01h-0Ch are allowed. The
# previous handler asks the user; Retry stays, Fail stays, and Abort and Ignore become Fail, so
# the call fails and the program goes on to its own end: Ignore would take an unwritten
# sector for written, and Abort would end it with a new file left or an old one half written.
# Where DOS offers no Fail (AH bit 3 clear), it takes the Fail for Abort and ends the program all
# the same; no other answer is safe there: Retry could ask for ever, Ignore is the above.
critical_error_handler:
    pushf
    lcall *%cs:previous_critical_error
    cmp $2, %al
    jne 1f
    movb $1, %cs:dos_stop_requested
1:  cmp $1, %al
    je 2f
    mov $3, %al
2:  iret

previous_critical_error:
    .long 0
