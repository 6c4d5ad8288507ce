/* The module's resources for an ELF build, in the section the host reads:
   "RKRS", a count, then per resource type, id, offset and size. */
    .section .rkres, "a"
    .balign 4
.Lstart:
    .ascii "RKRS"
    .long 1
    .long 2, 101, .Licon - .Lstart, .Licon_end - .Licon   /* BITMAP 101 */
.Licon:
    .incbin "palette_icon.bmp", 14   /* the DIB, without the file header */
.Licon_end:
    .section .note.GNU-stack, "", @progbits
