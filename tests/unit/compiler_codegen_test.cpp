// Golden listings of compiled code: the instruction shapes the runtime
// expects (print, calls, exit, references, redirections, getline, element
// write-back, range patterns, integer forms), one program per statement or
// expression kind.  Listings come from the shared disassembler run on the
// finished image, so the image tables are exercised too.
#include <gtest/gtest.h>

#include <string>

#include "compiler.h"
#include "image/disassemble.h"

namespace {

// One golden case, pairing a program with the exact text its image must disassemble to; whole
// strings are compared, so any change in instruction choice, operand, evaluation order, offset or
// label placement shows up as a listing diff.
struct Golden {
  // Becomes the last part of the test name through the generator passed to
  // INSTANTIATE_TEST_SUITE_P, so each must be unique and use only letters, digits and underscores,
  // as gtest requires of parameter names.
  const char* name;
  const char* program;
  // The full disassembly including its final newline: a comment naming the phase function, then
  // for each function its parameter count and one instruction per line at a hexadecimal offset,
  // with an L label line before each offset that a jump targets.
  const char* listing;
};

// Conventions visible across the listings: a built-in call first pushes PUSH_UNINIT for the
// result, then the arguments last to first so the first argument ends on top, as sub(/x/, "y", s)
// shows. User globals are numbered in order of first use from 8018 (x, y, z in
// IncrementsAndPower). Functions defined in the program take ids from 1000 in source order, and
// the BEGIN code takes the next one. A subscript or argument that must be evaluated once or in
// source order is kept in a RESERVEd local, which is cleared with PUSH_UNINIT afterwards.
const Golden kGolden[] = {
    {"PrintText",
     R"awk(BEGIN { print "text" })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_UNINIT
  000e  PUSH_STRING "text"
  0013  CALL_BUILTIN 1, 1, 1 (print)
  0018  POP
  0019  RETURN
)asm"},
    {"CallFromBegin",
     R"awk(function f() { }
BEGIN { f() })awk",
     R"asm(; BEGIN: function 1001

function 1000:
  ; 0 parameters
  000a  RETURN

function 1001:
  ; 0 parameters
  000a  LINE 2
  000d  PUSH_N_UNINIT 1
  000f  CALL_FUNCTION 0, 0, 1000
  0014  POP
  0015  RETURN
)asm"},
    {"ExitStatus",
     R"awk(BEGIN { exit 1 })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_SMALL_INT 1
  000f  EXIT
)asm"},
    {"BuiltinAssignsVariable",
     R"awk(BEGIN { sub(/x/, "y", s) })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_UNINIT
  000e  PUSH_REF_GLOBAL 8018
  0011  PUSH_STRING "y"
  0016  PUSH_REGEX_SOURCE "x", flags 0
  001c  CALL_BUILTIN 3, 3, 5 (sub)
  0021  POP
  0022  RETURN
)asm"},
    {"IncrementsAndPower",
     R"awk(BEGIN { x = 1; y = x++ + ++x; x += 5; z = -x ^ 2 })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_SMALL_INT 1
  000f  STORE_GLOBAL 8018
  0012  LINE 1
  0015  PUSH_GLOBAL 8018
  0018  TO_NUMBER
  0019  DUP
  001a  ADD_INT 1
  001f  STORE_GLOBAL 8018
  0022  PUSH_GLOBAL 8018
  0025  TO_NUMBER
  0026  ADD_INT 1
  002b  DUP
  002c  STORE_GLOBAL 8018
  002f  ADD
  0030  STORE_GLOBAL 8019
  0033  LINE 1
  0036  PUSH_GLOBAL 8018
  0039  TO_NUMBER
  003a  ADD_INT 5
  003f  STORE_GLOBAL 8018
  0042  LINE 1
  0045  PUSH_GLOBAL 8018
  0048  TO_NUMBER
  0049  PUSH_SMALL_INT 2
  004b  POWER
  004c  NEGATE
  004d  STORE_GLOBAL 8020
  0050  RETURN
)asm"},
    {"ArrayElements",
     R"awk(BEGIN { a["k"] = 1; a[i++] += 2; delete a["k"]; delete a; if ((1,2) in a) n = a[1,2] })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  RESERVE 1
  000d  LINE 1
  0010  PUSH_SMALL_INT 1
  0012  PUSH_GLOBAL_ARRAY 8018
  0015  PUSH_STRING "k"
  001a  STORE_ELEMENT
  001b  LINE 1
  001e  PUSH_GLOBAL 8019
  0021  TO_NUMBER
  0022  DUP
  0023  ADD_INT 1
  0028  STORE_GLOBAL 8019
  002b  TO_STRING
  002c  STORE_LOCAL local 1
  002f  PUSH_GLOBAL_ARRAY 8018
  0032  PUSH_LOCAL local 1
  0035  LOAD_ELEMENT
  0036  TO_NUMBER
  0037  ADD_INT 2
  003c  PUSH_GLOBAL_ARRAY 8018
  003f  PUSH_LOCAL local 1
  0042  STORE_ELEMENT
  0043  LINE 1
  0046  PUSH_STRING "k"
  004b  PUSH_GLOBAL_ARRAY 8018
  004e  DELETE 2
  0051  LINE 1
  0054  PUSH_GLOBAL_ARRAY 8018
  0057  DELETE 1
  005a  LINE 1
  005d  PUSH_GLOBAL_ARRAY 8018
  0060  PUSH_SMALL_INT 1
  0062  TO_STRING
  0063  PUSH_SUBSEP
  0064  PUSH_SMALL_INT 2
  0066  TO_STRING
  0067  CONCAT 3
  0069  TEST_ELEMENT
  006a  JUMP_IF_FALSE 0080
  006d  LINE 1
  0070  PUSH_GLOBAL_ARRAY 8018
  0073  PUSH_SMALL_INT 1
  0075  TO_STRING
  0076  PUSH_SUBSEP
  0077  PUSH_SMALL_INT 2
  0079  TO_STRING
  007a  CONCAT 3
  007c  LOAD_ELEMENT
  007d  STORE_GLOBAL 8020
L0080:
  0080  RETURN
)asm"},
    {"ArraysOfArrays",
     R"awk(BEGIN { b[1][2] = 3; for (k in b[1]) print k; print length(b[1]) })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  RESERVE 1
  000d  LINE 1
  0010  PUSH_SMALL_INT 3
  0012  PUSH_GLOBAL_ARRAY 8018
  0015  PUSH_SMALL_INT 1
  0017  LOAD_ELEMENT_ARRAY
  0018  PUSH_SMALL_INT 2
  001a  STORE_ELEMENT
  001b  LINE 1
  001e  PUSH_GLOBAL_ARRAY 8018
  0021  PUSH_SMALL_INT 1
  0023  LOAD_ELEMENT_ARRAY
  0024  FOR_IN_START local 1
L0027:
  0027  FOR_IN_NEXT 003f, local 1
  002c  STORE_GLOBAL 8019
  002f  LINE 1
  0032  PUSH_UNINIT
  0033  PUSH_GLOBAL 8019
  0036  CALL_BUILTIN 1, 1, 1 (print)
  003b  POP
  003c  JUMP 0027
L003f:
  003f  PUSH_UNINIT
  0040  STORE_LOCAL local 1
  0043  LINE 1
  0046  PUSH_UNINIT
  0047  PUSH_UNINIT
  0048  PUSH_GLOBAL_ARRAY 8018
  004b  PUSH_SMALL_INT 1
  004d  LOAD_ELEMENT
  004e  CALL_BUILTIN 1, 1, 17 (length)
  0053  CALL_BUILTIN 1, 1, 1 (print)
  0058  POP
  0059  RETURN
)asm"},
    {"Loops",
     R"awk(BEGIN { while (i < 3) { if (i == 1) continue; if (i == 5) break; i++ }
do i--; while (i > 0)
for (j = 0; j < 2; j++) ; })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  JUMP 0045
L0010:
  0010  LINE 1
  0013  PUSH_GLOBAL 8018
  0016  PUSH_SMALL_INT 1
  0018  COMPARE ==
  001a  JUMP_IF_FALSE 0023
  001d  LINE 1
  0020  JUMP 0045
L0023:
  0023  LINE 1
  0026  PUSH_GLOBAL 8018
  0029  PUSH_SMALL_INT 5
  002b  COMPARE ==
  002d  JUMP_IF_FALSE 0036
  0030  LINE 1
  0033  JUMP 004f
L0036:
  0036  LINE 1
  0039  PUSH_GLOBAL 8018
  003c  TO_NUMBER
  003d  ADD_INT 1
  0042  STORE_GLOBAL 8018
L0045:
  0045  PUSH_GLOBAL 8018
  0048  PUSH_SMALL_INT 3
  004a  COMPARE <
  004c  JUMP_IF_TRUE 0010
L004f:
  004f  LINE 2
L0052:
  0052  LINE 2
  0055  PUSH_GLOBAL 8018
  0058  TO_NUMBER
  0059  ADD_INT -1
  005e  STORE_GLOBAL 8018
  0061  PUSH_GLOBAL 8018
  0064  PUSH_SMALL_INT 0
  0066  COMPARE >
  0068  JUMP_IF_TRUE 0052
  006b  LINE 3
  006e  LINE 3
  0071  PUSH_SMALL_INT 0
  0073  STORE_GLOBAL 8019
  0076  JUMP 0088
L0079:
  0079  LINE 3
  007c  PUSH_GLOBAL 8019
  007f  TO_NUMBER
  0080  ADD_INT 1
  0085  STORE_GLOBAL 8019
L0088:
  0088  PUSH_GLOBAL 8019
  008b  PUSH_SMALL_INT 2
  008d  COMPARE <
  008f  JUMP_IF_TRUE 0079
  0092  RETURN
)asm"},
    {"Redirections",
     R"awk(BEGIN { print 1, 2 > "f"; print 3 >> "g"; printf "%d\n", 4 | "cat" })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_UNINIT
  000e  PUSH_SMALL_INT 2
  0010  PUSH_SMALL_INT 1
  0012  PUSH_SMALL_INT 1
  0014  PUSH_STRING "f"
  0019  CALL_BUILTIN 4, 4, 3 (__fprint)
  001e  POP
  001f  LINE 1
  0022  PUSH_UNINIT
  0023  PUSH_SMALL_INT 3
  0025  PUSH_SMALL_INT 2
  0027  PUSH_STRING "g"
  002c  CALL_BUILTIN 3, 3, 3 (__fprint)
  0031  POP
  0032  LINE 1
  0035  PUSH_UNINIT
  0036  PUSH_SMALL_INT 4
  0038  PUSH_STRING "%d\n"
  003d  PUSH_SMALL_INT 2
  003f  PUSH_UNINIT
  0040  PUSH_SMALL_INT 1
  0042  PUSH_STRING "cat"
  0047  CALL_BUILTIN 2, 2, 47 (__pipeopen)
  004c  CALL_BUILTIN 4, 4, 4 (__fprintf)
  0051  POP
  0052  RETURN
)asm"},
    {"GetlineForms",
     R"awk(BEGIN { "date" | getline d; getline < "file"; getline line < "file"; getline; getline x; getline a[1] })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  RESERVE 1
  000d  LINE 1
  0010  PUSH_UNINIT
  0011  PUSH_UNINIT
  0012  PUSH_SMALL_INT 0
  0014  PUSH_STRING "date"
  0019  CALL_BUILTIN 2, 2, 47 (__pipeopen)
  001e  PUSH_REF_GLOBAL 8018
  0021  CALL_BUILTIN 2, 2, 9 (getline)
  0026  POP
  0027  LINE 1
  002a  PUSH_UNINIT
  002b  PUSH_STRING "file"
  0030  PUSH_UNINIT
  0031  CALL_BUILTIN 2, 2, 9 (getline)
  0036  POP
  0037  LINE 1
  003a  PUSH_UNINIT
  003b  PUSH_STRING "file"
  0040  PUSH_REF_GLOBAL 8019
  0043  CALL_BUILTIN 2, 2, 9 (getline)
  0048  POP
  0049  LINE 1
  004c  PUSH_UNINIT
  004d  CALL_BUILTIN 0, 0, 9 (getline)
  0052  POP
  0053  LINE 1
  0056  PUSH_UNINIT
  0057  PUSH_REF_GLOBAL 8020
  005a  CALL_BUILTIN 1, 1, 9 (getline)
  005f  POP
  0060  LINE 1
  0063  PUSH_UNINIT
  0064  PUSH_GLOBAL_ARRAY 8021
  0067  PUSH_SMALL_INT 1
  0069  REF_STACK_PUSH
  006a  LOAD_ELEMENT
  006b  STORE_LOCAL local 1
  006e  PUSH_REF_LOCAL local 1
  0071  CALL_BUILTIN 1, 1, 9 (getline)
  0076  PUSH_LOCAL local 1
  0079  REF_STACK_POP
  007a  PUSH_UNINIT
  007b  STORE_LOCAL local 1
  007e  POP
  007f  RETURN
)asm"},
    {"FieldsAndSubstrAssignment",
     R"awk(BEGIN { substr(s, 2, 3) = "x"; $3 = "y"; n = split($0, parts, /,/) })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_UNINIT
  000e  PUSH_SMALL_INT 3
  0010  PUSH_SMALL_INT 2
  0012  PUSH_REF_GLOBAL 8018
  0015  PUSH_STRING "x"
  001a  CALL_BUILTIN 4, 4, 10 (__lsubstr)
  001f  POP
  0020  LINE 1
  0023  PUSH_STRING "y"
  0028  PUSH_SMALL_INT 3
  002a  STORE_FIELD
  002b  LINE 1
  002e  PUSH_UNINIT
  002f  PUSH_REGEX_SOURCE ",", flags 0
  0035  PUSH_GLOBAL_ARRAY 8020
  0038  PUSH_SMALL_INT 0
  003a  LOAD_FIELD
  003b  CALL_BUILTIN 3, 3, 12 (split)
  0040  STORE_GLOBAL 8019
  0043  RETURN
)asm"},
    {"RangePattern",
     R"awk($1 == "a", $1 == "b" { next })awk",
     R"asm(; main rule: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_GLOBAL 8018
  0010  JUMP_IF_TRUE 0025
  0013  PUSH_SMALL_INT 1
  0015  LOAD_FIELD
  0016  PUSH_STRING "a"
  001b  COMPARE ==
  001d  JUMP_IF_FALSE 003b
  0020  PUSH_SMALL_INT 1
  0022  STORE_GLOBAL 8018
L0025:
  0025  PUSH_SMALL_INT 1
  0027  LOAD_FIELD
  0028  PUSH_STRING "b"
  002d  COMPARE ==
  002f  JUMP_IF_FALSE 0037
  0032  PUSH_SMALL_INT 0
  0034  STORE_GLOBAL 8018
L0037:
  0037  LINE 1
  003a  NEXT
L003b:
  003b  RETURN
)asm"},
    {"ParametersAndLocals",
     R"awk(function g(arr, s,   t) { arr[s] = t; return s }
BEGIN { g(A, "k") })awk",
     R"asm(; BEGIN: function 1001

function 1000:
  ; 3 parameters
  000a  LINE 1
  000d  PUSH_LOCAL param 3
  0010  PUSH_LOCAL_ARRAY param 1
  0013  PUSH_LOCAL param 2
  0016  STORE_ELEMENT
  0017  LINE 1
  001a  PUSH_LOCAL param 2
  001d  RETURN_VALUE

function 1001:
  ; 0 parameters
  000a  LINE 2
  000d  PUSH_N_UNINIT 2
  000f  PUSH_STRING "k"
  0014  PUSH_GLOBAL_ARRAY 8018
  0017  CALL_FUNCTION 3, 2, 1000
  001c  POP
  001d  RETURN
)asm"},
    {"ConstantsAndConcatenation",
     R"awk(BEGIN { x = 1 " " 2; y = 0.5; w = 100000 })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_SMALL_INT 1
  000f  TO_STRING
  0010  PUSH_STRING " "
  0015  PUSH_SMALL_INT 2
  0017  TO_STRING
  0018  CONCAT 3
  001a  STORE_GLOBAL 8018
  001d  LINE 1
  0020  PUSH_FLOAT 0.5 places 1
  002b  STORE_GLOBAL 8019
  002e  LINE 1
  0031  PUSH_INT 100000
  0036  STORE_GLOBAL 8020
  0039  RETURN
)asm"},
    {"IntegerForms",
     R"awk(BEGIN { if (length(s) > 2 && !(1 < 2)) x = (a ~ /b/) || c; y = a && index(s, "t"); z = !length(s) })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_UNINIT
  000e  PUSH_GLOBAL 8018
  0011  CALL_BUILTIN 1, 1, 17 (length)
  0016  PUSH_SMALL_INT 2
  0018  COMPARE_INT >
  001a  AND_JUMP 0024
  001d  PUSH_SMALL_INT 1
  001f  PUSH_SMALL_INT 2
  0021  COMPARE_INT <
  0023  NOT_INT
L0024:
  0024  JUMP_IF_FALSE 003f
  0027  LINE 1
  002a  PUSH_GLOBAL 8020
  002d  TO_STRING
  002e  PUSH_REGEX_SOURCE "b", flags 0
  0034  MATCH
  0035  OR_JUMP 003c
  0038  PUSH_GLOBAL 8021
  003b  TO_BOOL
L003c:
  003c  STORE_GLOBAL 8019
L003f:
  003f  LINE 1
  0042  PUSH_GLOBAL 8020
  0045  AND_JUMP 0057
  0048  PUSH_UNINIT
  0049  PUSH_STRING "t"
  004e  PUSH_GLOBAL 8018
  0051  CALL_BUILTIN 2, 2, 18 (index)
  0056  TO_BOOL_INT
L0057:
  0057  STORE_GLOBAL 8022
  005a  LINE 1
  005d  PUSH_UNINIT
  005e  PUSH_GLOBAL 8018
  0061  CALL_BUILTIN 1, 1, 17 (length)
  0066  NOT_INT
  0067  STORE_GLOBAL 8023
  006a  RETURN
)asm"},
    {"ConvertedArguments",
     R"awk(BEGIN { x = substr(s, "2"); y = atan2(1, 2); z = index(s, t, "3") })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_UNINIT
  000e  PUSH_STRING "2"
  0013  TO_INT
  0014  PUSH_GLOBAL 8019
  0017  CALL_BUILTIN 2, 2, 14 (substr)
  001c  STORE_GLOBAL 8018
  001f  LINE 1
  0022  PUSH_UNINIT
  0023  PUSH_SMALL_INT 2
  0025  TO_FLOAT
  0026  PUSH_SMALL_INT 1
  0028  TO_FLOAT
  0029  CALL_BUILTIN 2, 2, 41 (atan2)
  002e  STORE_GLOBAL 8020
  0031  LINE 1
  0034  PUSH_UNINIT
  0035  PUSH_STRING "3"
  003a  TO_INT
  003b  PUSH_GLOBAL 8022
  003e  PUSH_GLOBAL 8019
  0041  CALL_BUILTIN 3, 3, 18 (index)
  0046  STORE_GLOBAL 8021
  0049  RETURN
)asm"},
    {"BareRegexAndRecordMatch",
     R"awk(/a/ { n++ }
$0 !~ /b/ { m++ })awk",
     R"asm(; main rule: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  MATCH_RECORD_SOURCE "a", flags 0
  0013  JUMP_IF_FALSE 0025
  0016  LINE 1
  0019  PUSH_GLOBAL 8018
  001c  TO_NUMBER
  001d  ADD_INT 1
  0022  STORE_GLOBAL 8018
L0025:
  0025  LINE 2
  0028  MATCH_RECORD_SOURCE "b", flags 0
  002e  NOT_INT
  002f  JUMP_IF_FALSE 0041
  0032  LINE 2
  0035  PUSH_GLOBAL 8019
  0038  TO_NUMBER
  0039  ADD_INT 1
  003e  STORE_GLOBAL 8019
L0041:
  0041  RETURN
)asm"},
    {"PrintRecordDefault",
     R"awk(NR > 1)awk",
     R"asm(; main rule: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_SPECIAL 25 (NR)
  0010  PUSH_SMALL_INT 1
  0012  COMPARE >
  0014  JUMP_IF_FALSE 0021
  0017  PUSH_UNINIT
  0018  PUSH_SMALL_INT 0
  001a  LOAD_FIELD
  001b  CALL_BUILTIN 1, 1, 1 (print)
  0020  POP
L0021:
  0021  RETURN
)asm"},
    {"SourceOrderArguments",
     R"awk(BEGIN { print n++, n })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  RESERVE 2
  000d  LINE 1
  0010  PUSH_UNINIT
  0011  PUSH_GLOBAL 8018
  0014  TO_NUMBER
  0015  DUP
  0016  ADD_INT 1
  001b  STORE_GLOBAL 8018
  001e  STORE_LOCAL local 1
  0021  PUSH_GLOBAL 8018
  0024  STORE_LOCAL local 2
  0027  PUSH_LOCAL local 2
  002a  PUSH_LOCAL local 1
  002d  CALL_BUILTIN 2, 2, 1 (print)
  0032  PUSH_UNINIT
  0033  STORE_LOCAL local 2
  0036  PUSH_UNINIT
  0037  STORE_LOCAL local 1
  003a  POP
  003b  RETURN
)asm"},
    {"SpecialVariables",
     R"awk(BEGIN { FS = ","; NR = NR + 1; sub(/a/, "b", FILENAME) })awk",
     R"asm(; BEGIN: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_STRING ","
  0012  STORE_SPECIAL 1 (FS)
  0015  LINE 1
  0018  PUSH_SPECIAL 25 (NR)
  001b  TO_NUMBER
  001c  ADD_INT 1
  0021  STORE_SPECIAL 25 (NR)
  0024  LINE 1
  0027  PUSH_UNINIT
  0028  PUSH_REF_SPECIAL 14 (FILENAME)
  002b  PUSH_STRING "b"
  0030  PUSH_REGEX_SOURCE "a", flags 0
  0036  CALL_BUILTIN 3, 3, 5 (sub)
  003b  POP
  003c  RETURN
)asm"},
    {"NextFileAndValueFirst",
     R"awk(FNR == 2 { nextfile } { x += x++ })awk",
     R"asm(; main rule: function 1000

function 1000:
  ; 0 parameters
  000a  LINE 1
  000d  PUSH_SPECIAL 24 (FNR)
  0010  PUSH_SMALL_INT 2
  0012  COMPARE ==
  0014  JUMP_IF_FALSE 001b
  0017  LINE 1
  001a  NEXTFILE
L001b:
  001b  LINE 1
  001e  PUSH_GLOBAL 8018
  0021  TO_NUMBER
  0022  DUP
  0023  ADD_INT 1
  0028  STORE_GLOBAL 8018
  002b  PUSH_GLOBAL 8018
  002e  TO_NUMBER
  002f  SWAP
  0030  ADD
  0031  STORE_GLOBAL 8018
  0034  RETURN
)asm"},
};

// Compiles one program and returns its disassembly, appending each diagnostic's formatted report
// to *errors; the image is disassembled whatever the error count, so the caller checks errors and
// listing separately and a failing case reports both.
std::string compile_listing(const std::string& program, std::string* errors) {
  // The source is named prog.awk with 0 and the program's byte length as its last two fields;
  // CodeBytes and the front-end tests pass 0 for both and their programs compile as well.
  std::vector<vexc::Source> sources{{"prog.awk", program, 0, uint32_t(program.size())}};
  vexc::CompileOutput out = vexc::compile(sources);
  // format_diagnostic takes the source list so it can quote the offending line and put a caret
  // under it, as CompileErrors.SourceLineAndCaret shows; reports are concatenated in the order
  // returned.
  for (const auto& d : out.errors) *errors += vexc::format_diagnostic(d, sources);
  // Only the image bytes reach the disassembler, so function ids, global numbers and string
  // constants in the listing are read back from the written tables rather than from the compiler's
  // internal form.
  return imgfmt::disassemble_image(out.image.data(), out.image.size());
}

// Value-parameterised fixture with no state of its own; each instantiated test sees one kGolden
// element through GetParam().
class CodeShape : public testing::TestWithParam<Golden> {};

TEST_P(CodeShape, MatchesGoldenListing) {
  std::string errors;
  // GetParam() yields the Golden stored in kGolden, whose program and listing point at the static
  // raw strings above.
  std::string listing = compile_listing(GetParam().program, &errors);
  // EXPECT rather than ASSERT, so a program that stops compiling also reports how its listing
  // differs.
  EXPECT_EQ(errors, "");
  // On a mismatch gtest prints both strings; after an intended code-generation change the new
  // listing can be pasted into the raw string, keeping its final newline and the blank line
  // between functions.
  EXPECT_EQ(listing, GetParam().listing);
}

// Creates one test per kGolden element, named Compiler/CodeShape.MatchesGoldenListing/ followed by
// the case's name, which the lambda takes from Golden::name.
INSTANTIATE_TEST_SUITE_P(Compiler, CodeShape, testing::ValuesIn(kGolden),
                         [](const testing::TestParamInfo<Golden>& i) { return std::string(i.param.name); });

// The exact bytes of `print "text"` on line 215: LINE 215 is 6A D7 00.
TEST(CodeBytes, PrintTextOnLine215) {
  std::string program(214, '\n');
  program += "BEGIN { print \"text\" }\n";
  // Compiled directly rather than through compile_listing because the raw image bytes are
  // inspected here, not the disassembler's text.
  std::vector<vexc::Source> sources{{"p.awk", program, 0, 0}};
  vexc::CompileOutput out = vexc::compile(sources);
  // Stops the test if compilation failed, since there would then be no code to search.
  ASSERT_TRUE(out.errors.empty());
  const std::vector<uint8_t>& img = out.image;
  // Find the instruction bytes in the image: LINE 215, PUSH_UNINIT, PUSH_STRING.
  const uint8_t want[] = {0x6A, 0xD7, 0x00, 0x4A, 0x36};
  auto it = std::search(img.begin(), img.end(), std::begin(want), std::end(want));
  // Guards the it + 9 below: without a match it equals img.end() and no instruction bytes follow
  // it.
  ASSERT_NE(it, img.end());
  // CALL_BUILTIN takes five bytes here: the opcode, the two counts 1 and 1, then built-in number 1
  // as a 16-bit value low byte first (01 00); POP and RETURN are one byte each, matching offsets
  // 0013, 0018 and 0019 in the PrintText listing.
  const uint8_t tail[] = {0x48, 1, 1, 1, 0, 0x56, 0x64};  // CALL_BUILTIN 1,1,1  POP  RETURN
  // The call starts 9 bytes after the match: LINE is 3 bytes, PUSH_UNINIT 1 and PUSH_STRING 5
  // (000e to 0013 in PrintText), so 3 + 1 + 5 = 9, which skips the string's 4-byte address
  // operand.
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), it + 9));
}

}  // namespace
