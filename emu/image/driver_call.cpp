/*
 * Lets the 32-bit build call driver code that may have the wrong calling convention. The
 * trampoline keeps in EBX, which the routine must preserve, the address just past the pushed
 * arguments, and after the call stores ESP minus EBX: 0 for stdcall, -8 for a cdecl routine with
 * two arguments. It then restores ESP from EBP, so reportStackMoved runs on the caller's own
 * stack.
 */
#include "emu/image/driver_call.h"

#include <string>

#include "emu/machine.h"
#include "emu/platform.h"

#if defined(GBE8_WINDOWS_ABI)

namespace emu {

// callDriver comes here only when moved is not 0; it is negative when arguments were left behind.
void reportStackMoved(Machine& m, const char* name, std::int32_t moved) {
    m.violation(Rule::StackPointerMoved,
                std::string(name) + " returned with the stack pointer " + std::to_string(moved < 0 ? -moved : moved) +
                    " bytes " + (moved < 0 ? "below" : "above") +
                    " where a stdcall routine leaves it: it was not built with the calling convention NDIS calls it "
                    "with",
                m.thread().adapter);
}

}  // namespace emu

// The stack pointer after the call is compared in a register and never
// left pointing elsewhere: a signal may arrive at any instruction.
asm(R"(
    .text
    .globl gbe8_guarded_call
    .type gbe8_guarded_call, @function
gbe8_guarded_call:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 16(%ebp), %ecx
    movl 12(%ebp), %esi
    leal 0(,%ecx,4), %eax
    movl %esp, %edx
    subl %eax, %edx
    andl $-16, %edx
    subl 20(%ebp), %edx
    movl %edx, %esp
    movl %esp, %edi
    cld
    rep movsl
    leal (%esp,%eax), %ebx
    call *8(%ebp)
    movl %esp, %ecx
    subl %ebx, %ecx
    movl 24(%ebp), %esi
    movl %ecx, (%esi)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size gbe8_guarded_call, .-gbe8_guarded_call
)");

#endif
