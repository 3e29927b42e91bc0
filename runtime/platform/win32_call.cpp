// The i386 call path of foreign calls on Win32: an entry point is called
// with its arguments as 32-bit stack words, the stack pointer saved before
// they are pushed and restored after the call, so that entries that remove
// their own arguments (stdcall) and entries that leave them to the caller
// (cdecl) are both served.  The result is EDX:EAX, or the value on top of
// the x87 stack for floating-point results.  The callback slots' entry
// points, which remove as many argument bytes as their caller expects.
//
// Owns: the handler the callback entries call.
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

// The callback entries: each puts its slot number in EAX and goes on in the
// common part, which calls the handler (cdecl, on a 16-byte aligned stack)
// with the slot and the address of the first argument word, then returns
// to the library with the handler's EAX, removing EDX bytes of arguments:
// none for a cdecl caller, which removes them itself, all of them for a
// stdcall caller.  EBX, ESI, EDI and EBP are kept (the handler keeps the
// first three, the entry EBP).
extern "C" OsCallbackHandler vex_callback_handler;
OsCallbackHandler vex_callback_handler = nullptr;
extern "C" void vex_callback_entry0();
extern "C" void vex_callback_entry1();
extern "C" void vex_callback_entry2();

asm(R"(
  .text
  .globl _vex_callback_entry0
  .def _vex_callback_entry0; .scl 2; .type 32; .endef
_vex_callback_entry0:
  movl $0, %eax
  jmp 1f
  .globl _vex_callback_entry1
  .def _vex_callback_entry1; .scl 2; .type 32; .endef
_vex_callback_entry1:
  movl $1, %eax
  jmp 1f
  .globl _vex_callback_entry2
  .def _vex_callback_entry2; .scl 2; .type 32; .endef
_vex_callback_entry2:
  movl $2, %eax
1:
  pushl %ebp
  movl %esp, %ebp
  leal 8(%ebp), %ecx
  subl $8, %esp
  andl $-16, %esp
  movl %ecx, 4(%esp)
  movl %eax, (%esp)
  call *_vex_callback_handler
  movl %ebp, %esp
  popl %ebp
  popl %ecx
  addl %edx, %esp
  jmp *%ecx
)");

void os_callback_handler(OsCallbackHandler handler) { vex_callback_handler = handler; }

void* os_callback_entry(int slot) {
  switch (slot) {
    case 0: return reinterpret_cast<void*>(vex_callback_entry0);
    case 1: return reinterpret_cast<void*>(vex_callback_entry1);
    case 2: return reinterpret_cast<void*>(vex_callback_entry2);
    default: return nullptr;
  }
}

uint64_t os_call_words(void* entry, const uint32_t* words, size_t count, bool floating, double* real) {
  double value = 0;
  uint64_t r = vex_call_i386(entry, words, uint32_t(count), floating ? 1 : 0, &value);
  if (floating && real) *real = value;
  return r;
}

#endif
