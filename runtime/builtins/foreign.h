// Foreign function calls: the external functions a program declares, found
// in dynamic libraries on their first call and called with libffi, and the
// three callback slots through which libraries call back into the program.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kCallbackSlots = 3;
constexpr int kCallaElements = 127;
// The descriptor stores up to 20 parameter type codes (bytes 8-27) before
// its name text (byte 28 on).
constexpr int kForeignMaxParams = 20;

// The engine's CALL_FOREIGN entry (installed as foreign_call_hook): calls
// foreign function id with count argument cells on top of the stack (first
// argument on top) and writes the result cell at the argument base.
void foreign_call(int id, int count);

// Forgets the entry points found so far (tests that load several images).
void foreign_reset();

// The name looked up on the second try of a declaration that allows
// decorated names: "_%s@%d" (bit 0x40 alone: the argument bytes, 4 per
// parameter and 4 more per double) or "%sA" (bit 0x80 alone).  False when
// no second name applies (neither or both bits).
bool foreign_decorated_name(const char* name, uint16_t return_word, const unsigned char* types,
                            int params, char* out, size_t size);

// The machine address of callback slot k (0-2), as handed to libraries.
void* callback_address(int slot);
