// The i386 call path of foreign calls on Win32: an entry point is called
// with its arguments as 32-bit stack words, the stack pointer saved before
// they are pushed and restored after the call, so that entries that remove
// their own arguments (stdcall) and entries that leave them to the caller
// (cdecl) are both served.  The result is EDX:EAX, or the value on top of
// the x87 stack for floating-point results.
//
// Owns no state.
#include "platform/platform.h"

#if defined(__i386__)

extern "C" uint64_t vex_call_i386(void* entry, const uint32_t* words, uint32_t count, uint32_t floating,
                                  double* real);

// cdecl; keeps EBX, ESI, EDI and EBP as every i386 convention wants.  The
// arguments are copied to a 16-byte aligned block below the saved stack
// pointer, words[0] lowest (the first argument nearest the top).
asm(R"(
  .text
  .globl _vex_call_i386
  .def _vex_call_i386; .scl 2; .type 32; .endef
_vex_call_i386:
  pushl %ebp
  movl %esp, %ebp
  pushl %esi
  pushl %edi
  pushl %ebx
  movl 12(%ebp), %esi
  movl 16(%ebp), %ecx
  movl %esp, %edi
  leal 0(,%ecx,4), %eax
  subl %eax, %esp
  andl $-16, %esp
  xorl %edx, %edx
1:
  cmpl %ecx, %edx
  jae 2f
  movl (%esi,%edx,4), %eax
  movl %eax, (%esp,%edx,4)
  incl %edx
  jmp 1b
2:
  call *8(%ebp)
  movl %edi, %esp
  cmpl $0, 20(%ebp)
  je 3f
  movl 24(%ebp), %ecx
  fstpl (%ecx)
3:
  popl %ebx
  popl %edi
  popl %esi
  popl %ebp
  ret
)");

uint64_t os_call_words(void* entry, const uint32_t* words, size_t count, bool floating, double* real) {
  double value = 0;
  uint64_t r = vex_call_i386(entry, words, uint32_t(count), floating ? 1 : 0, &value);
  if (floating && real) *real = value;
  return r;
}

#endif
