/* BRISOL.COM: a flat image that DOS loads at offset 100h of a 64 KiB segment, after the PSP.
   Beyond the image lie the BSS, then the heap, then the stack, which starts at the top of the
   segment. Real mode faults on an offset past FFFFh, so everything must fit below it. */
OUTPUT_FORMAT(binary)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The deepest the stack goes is well below this (the DOS tests measure it). */
stack_size = 4K;
/* The stream buffers and the names at their longest, with room to spare. */
smallest_heap = 16K;

/* PSP offset 80h: the length of the command tail, then the tail itself, ended by a CR. */
command_tail = 0x80;
/* PSP offset 2Ch: the segment of the environment, NAME=value strings each ended by a NUL, and an
   empty one after the last. */
environment_segment = 0x2C;

SECTIONS
{
    . = 0x100;
    .text : { KEEP(*(.startup)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    /* The start-up runs no constructors: no object may need one. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    .bss (NOLOAD) : ALIGN(16)
    {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    }
    __heap_start = .;
    __heap_end = 0x10000 - stack_size;

    /DISCARD/ : { *(.eh_frame*) *(.comment) *(.note*) }
}

ASSERT(SIZEOF(.init_array) == 0, "an object needs a constructor, which the start-up does not run")
ASSERT(__heap_end - __heap_start >= smallest_heap, "BRISOL.COM leaves too little room for the heap")
