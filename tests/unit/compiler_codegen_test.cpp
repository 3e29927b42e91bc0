// Golden listings of compiled code: the instruction shapes the runtime
// expects (print, calls, exit, references, redirections, getline, element
// write-back, range patterns, integer forms), one program per statement or
// expression kind.  Listings come from the compiler's own listing of the
// finished image, so the image tables are exercised too.
#include <gtest/gtest.h>

#include <string>

#include "compiler.h"
#include "listing.h"

namespace {

struct Golden {
  const char* name;
  const char* program;
  const char* listing;
};

const Golden kGolden[] = {
    {"PrintText",
     R"awk(BEGIN { print "text" })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_UNINIT
     4  PUSH_STRING "text"
     9  CALL_BUILTIN 1, 1, 1
    14  POP
    15  RETURN
)asm"},
    {"CallFromBegin",
     R"awk(function f() { }
BEGIN { f() })awk",
     R"asm(function 1000: 0 parameters, names ";"
     0  RETURN
function 1001 (BEGIN): 0 parameters, names ";"
     0  LINE 2
     3  PUSH_N_UNINIT 1
     5  CALL_FUNCTION 0, 0, 1000
    10  POP
    11  RETURN
)asm"},
    {"ExitStatus",
     R"awk(BEGIN { exit 1 })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_SMALL_INT 1
     5  EXIT
     6  RETURN
)asm"},
    {"BuiltinAssignsVariable",
     R"awk(BEGIN { sub(/x/, "y", s) })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_UNINIT
     4  PUSH_REF_GLOBAL 8018
     7  PUSH_STRING "y"
    12  PUSH_REGEX_SOURCE "x", 0
    18  CALL_BUILTIN 3, 3, 5
    23  POP
    24  RETURN
)asm"},
    {"IncrementsAndPower",
     R"awk(BEGIN { x = 1; y = x++ + ++x; x += 5; z = -x ^ 2 })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_SMALL_INT 1
     5  STORE_GLOBAL 8018
     8  LINE 1
    11  PUSH_GLOBAL 8018
    14  TO_NUMBER
    15  DUP
    16  ADD_INT 1
    21  STORE_GLOBAL 8018
    24  PUSH_GLOBAL 8018
    27  TO_NUMBER
    28  ADD_INT 1
    33  DUP
    34  STORE_GLOBAL 8018
    37  ADD
    38  STORE_GLOBAL 8019
    41  LINE 1
    44  PUSH_GLOBAL 8018
    47  TO_NUMBER
    48  ADD_INT 5
    53  STORE_GLOBAL 8018
    56  LINE 1
    59  PUSH_GLOBAL 8018
    62  TO_NUMBER
    63  PUSH_SMALL_INT 2
    65  POWER
    66  NEGATE
    67  STORE_GLOBAL 8020
    70  RETURN
)asm"},
    {"ArrayElements",
     R"awk(BEGIN { a["k"] = 1; a[i++] += 2; delete a["k"]; delete a; if ((1,2) in a) n = a[1,2] })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  RESERVE 1
     3  LINE 1
     6  PUSH_SMALL_INT 1
     8  PUSH_GLOBAL_ARRAY 8018
    11  PUSH_STRING "k"
    16  STORE_ELEMENT
    17  LINE 1
    20  PUSH_GLOBAL 8019
    23  TO_NUMBER
    24  DUP
    25  ADD_INT 1
    30  STORE_GLOBAL 8019
    33  TO_STRING
    34  STORE_LOCAL -12
    37  PUSH_GLOBAL_ARRAY 8018
    40  PUSH_LOCAL -12
    43  LOAD_ELEMENT
    44  TO_NUMBER
    45  ADD_INT 2
    50  PUSH_GLOBAL_ARRAY 8018
    53  PUSH_LOCAL -12
    56  STORE_ELEMENT
    57  LINE 1
    60  PUSH_STRING "k"
    65  PUSH_GLOBAL_ARRAY 8018
    68  DELETE 2
    71  LINE 1
    74  PUSH_GLOBAL_ARRAY 8018
    77  DELETE 1
    80  LINE 1
    83  PUSH_GLOBAL_ARRAY 8018
    86  PUSH_SMALL_INT 1
    88  TO_STRING
    89  PUSH_SUBSEP
    90  PUSH_SMALL_INT 2
    92  TO_STRING
    93  CONCAT 3
    95  TEST_ELEMENT
    96  JUMP_IF_FALSE 21 (to 118)
    99  LINE 1
   102  PUSH_GLOBAL_ARRAY 8018
   105  PUSH_SMALL_INT 1
   107  TO_STRING
   108  PUSH_SUBSEP
   109  PUSH_SMALL_INT 2
   111  TO_STRING
   112  CONCAT 3
   114  LOAD_ELEMENT
   115  STORE_GLOBAL 8020
   118  RETURN
)asm"},
    {"ArraysOfArrays",
     R"awk(BEGIN { b[1][2] = 3; for (k in b[1]) print k; print length(b[1]) })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  RESERVE 1
     3  LINE 1
     6  PUSH_SMALL_INT 3
     8  PUSH_GLOBAL_ARRAY 8018
    11  PUSH_SMALL_INT 1
    13  LOAD_ELEMENT_ARRAY
    14  PUSH_SMALL_INT 2
    16  STORE_ELEMENT
    17  LINE 1
    20  PUSH_GLOBAL_ARRAY 8018
    23  PUSH_SMALL_INT 1
    25  LOAD_ELEMENT_ARRAY
    26  FOR_IN_START -12
    29  FOR_IN_NEXT 23 (to 53), -12
    34  STORE_GLOBAL 8019
    37  LINE 1
    40  PUSH_UNINIT
    41  PUSH_GLOBAL 8019
    44  CALL_BUILTIN 1, 1, 1
    49  POP
    50  JUMP -22 (to 29)
    53  PUSH_UNINIT
    54  STORE_LOCAL -12
    57  LINE 1
    60  PUSH_UNINIT
    61  PUSH_UNINIT
    62  PUSH_GLOBAL_ARRAY 8018
    65  PUSH_SMALL_INT 1
    67  LOAD_ELEMENT
    68  CALL_BUILTIN 1, 1, 17
    73  CALL_BUILTIN 1, 1, 1
    78  POP
    79  RETURN
)asm"},
    {"Loops",
     R"awk(BEGIN { while (i < 3) { if (i == 1) continue; if (i == 5) break; i++ }
do i--; while (i > 0)
for (j = 0; j < 2; j++) ; })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_GLOBAL 8018
     6  PUSH_SMALL_INT 3
     8  COMPARE 0
    10  JUMP_IF_FALSE 58 (to 69)
    13  LINE 1
    16  PUSH_GLOBAL 8018
    19  PUSH_SMALL_INT 1
    21  COMPARE 8
    23  JUMP_IF_FALSE 8 (to 32)
    26  LINE 1
    29  JUMP -27 (to 3)
    32  LINE 1
    35  PUSH_GLOBAL 8018
    38  PUSH_SMALL_INT 5
    40  COMPARE 8
    42  JUMP_IF_FALSE 8 (to 51)
    45  LINE 1
    48  JUMP 20 (to 69)
    51  LINE 1
    54  PUSH_GLOBAL 8018
    57  TO_NUMBER
    58  ADD_INT 1
    63  STORE_GLOBAL 8018
    66  JUMP -64 (to 3)
    69  LINE 2
    72  LINE 2
    75  PUSH_GLOBAL 8018
    78  TO_NUMBER
    79  ADD_INT -1
    84  STORE_GLOBAL 8018
    87  PUSH_GLOBAL 8018
    90  PUSH_SMALL_INT 0
    92  COMPARE 4
    94  JUMP_IF_TRUE -23 (to 72)
    97  LINE 3
   100  LINE 3
   103  PUSH_SMALL_INT 0
   105  STORE_GLOBAL 8019
   108  PUSH_GLOBAL 8019
   111  PUSH_SMALL_INT 2
   113  COMPARE 0
   115  JUMP_IF_FALSE 20 (to 136)
   118  LINE 3
   121  PUSH_GLOBAL 8019
   124  TO_NUMBER
   125  ADD_INT 1
   130  STORE_GLOBAL 8019
   133  JUMP -26 (to 108)
   136  RETURN
)asm"},
    {"Redirections",
     R"awk(BEGIN { print 1, 2 > "f"; print 3 >> "g"; printf "%d\n", 4 | "cat" })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_UNINIT
     4  PUSH_SMALL_INT 2
     6  PUSH_SMALL_INT 1
     8  PUSH_SMALL_INT 1
    10  PUSH_STRING "f"
    15  CALL_BUILTIN 4, 4, 3
    20  POP
    21  LINE 1
    24  PUSH_UNINIT
    25  PUSH_SMALL_INT 3
    27  PUSH_SMALL_INT 2
    29  PUSH_STRING "g"
    34  CALL_BUILTIN 3, 3, 3
    39  POP
    40  LINE 1
    43  PUSH_UNINIT
    44  PUSH_SMALL_INT 4
    46  PUSH_STRING "%d\n"
    51  PUSH_SMALL_INT 2
    53  PUSH_UNINIT
    54  PUSH_SMALL_INT 1
    56  PUSH_STRING "cat"
    61  CALL_BUILTIN 2, 2, 47
    66  CALL_BUILTIN 4, 4, 4
    71  POP
    72  RETURN
)asm"},
    {"GetlineForms",
     R"awk(BEGIN { "date" | getline d; getline < "file"; getline line < "file"; getline; getline x; getline a[1] })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  RESERVE 1
     3  LINE 1
     6  PUSH_UNINIT
     7  PUSH_UNINIT
     8  PUSH_SMALL_INT 0
    10  PUSH_STRING "date"
    15  CALL_BUILTIN 2, 2, 47
    20  PUSH_REF_GLOBAL 8018
    23  CALL_BUILTIN 2, 2, 9
    28  POP
    29  LINE 1
    32  PUSH_UNINIT
    33  PUSH_STRING "file"
    38  PUSH_UNINIT
    39  CALL_BUILTIN 2, 2, 9
    44  POP
    45  LINE 1
    48  PUSH_UNINIT
    49  PUSH_STRING "file"
    54  PUSH_REF_GLOBAL 8019
    57  CALL_BUILTIN 2, 2, 9
    62  POP
    63  LINE 1
    66  PUSH_UNINIT
    67  CALL_BUILTIN 0, 0, 9
    72  POP
    73  LINE 1
    76  PUSH_UNINIT
    77  PUSH_REF_GLOBAL 8020
    80  CALL_BUILTIN 1, 1, 9
    85  POP
    86  LINE 1
    89  PUSH_UNINIT
    90  PUSH_GLOBAL_ARRAY 8021
    93  PUSH_SMALL_INT 1
    95  REF_STACK_PUSH
    96  LOAD_ELEMENT
    97  STORE_LOCAL -12
   100  PUSH_REF_LOCAL -12
   103  CALL_BUILTIN 1, 1, 9
   108  PUSH_LOCAL -12
   111  REF_STACK_POP
   112  PUSH_UNINIT
   113  STORE_LOCAL -12
   116  POP
   117  RETURN
)asm"},
    {"FieldsAndSubstrAssignment",
     R"awk(BEGIN { substr(s, 2, 3) = "x"; $3 = "y"; n = split($0, parts, /,/) })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_UNINIT
     4  PUSH_SMALL_INT 3
     6  PUSH_SMALL_INT 2
     8  PUSH_REF_GLOBAL 8018
    11  PUSH_STRING "x"
    16  CALL_BUILTIN 4, 4, 10
    21  POP
    22  LINE 1
    25  PUSH_STRING "y"
    30  PUSH_SMALL_INT 3
    32  STORE_FIELD
    33  LINE 1
    36  PUSH_UNINIT
    37  PUSH_REGEX_SOURCE ",", 0
    43  PUSH_GLOBAL_ARRAY 8020
    46  PUSH_SMALL_INT 0
    48  LOAD_FIELD
    49  CALL_BUILTIN 3, 3, 12
    54  STORE_GLOBAL 8019
    57  RETURN
)asm"},
    {"RangePattern",
     R"awk($1 == "a", $1 == "b" { next })awk",
     R"asm(function 1000 (main rule): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_GLOBAL 8018
     6  JUMP_IF_TRUE 20 (to 27)
     9  PUSH_SMALL_INT 1
    11  LOAD_FIELD
    12  PUSH_STRING "a"
    17  COMPARE 8
    19  JUMP_IF_FALSE 29 (to 49)
    22  PUSH_SMALL_INT 1
    24  STORE_GLOBAL 8018
    27  PUSH_SMALL_INT 1
    29  LOAD_FIELD
    30  PUSH_STRING "b"
    35  COMPARE 8
    37  JUMP_IF_FALSE 7 (to 45)
    40  PUSH_SMALL_INT 0
    42  STORE_GLOBAL 8018
    45  LINE 1
    48  NEXT
    49  RETURN
)asm"},
    {"ParametersAndLocals",
     R"awk(function g(arr, s,   t) { arr[s] = t; return s }
BEGIN { g(A, "k") })awk",
     R"asm(function 1000: 3 parameters, names "arr s t;"
     0  LINE 1
     3  PUSH_LOCAL 36
     6  PUSH_LOCAL_ARRAY 12
     9  PUSH_LOCAL 24
    12  STORE_ELEMENT
    13  LINE 1
    16  PUSH_LOCAL 24
    19  RETURN_VALUE
    20  RETURN
function 1001 (BEGIN): 0 parameters, names ";"
     0  LINE 2
     3  PUSH_N_UNINIT 2
     5  PUSH_STRING "k"
    10  PUSH_GLOBAL_ARRAY 8018
    13  CALL_FUNCTION 3, 2, 1000
    18  POP
    19  RETURN
)asm"},
    {"ConstantsAndConcatenation",
     R"awk(BEGIN { x = 1 " " 2; y = 0.5; w = 100000 })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_SMALL_INT 1
     5  TO_STRING
     6  PUSH_STRING " "
    11  PUSH_SMALL_INT 2
    13  TO_STRING
    14  CONCAT 3
    16  STORE_GLOBAL 8018
    19  LINE 1
    22  PUSH_FLOAT 0.5/1
    33  STORE_GLOBAL 8019
    36  LINE 1
    39  PUSH_INT 100000
    44  STORE_GLOBAL 8020
    47  RETURN
)asm"},
    {"IntegerForms",
     R"awk(BEGIN { if (length(s) > 2 && !(1 < 2)) x = (a ~ /b/) || c })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_UNINIT
     4  PUSH_GLOBAL 8018
     7  CALL_BUILTIN 1, 1, 17
    12  PUSH_SMALL_INT 2
    14  COMPARE_INT 4
    16  AND_JUMP 9 (to 26)
    19  PUSH_SMALL_INT 1
    21  PUSH_SMALL_INT 2
    23  COMPARE_INT 0
    25  NOT_INT
    26  JUMP_IF_FALSE 26 (to 53)
    29  LINE 1
    32  PUSH_GLOBAL 8020
    35  TO_STRING
    36  PUSH_REGEX_SOURCE "b", 0
    42  MATCH
    43  OR_JUMP 6 (to 50)
    46  PUSH_GLOBAL 8021
    49  TO_BOOL
    50  STORE_GLOBAL 8019
    53  RETURN
)asm"},
    {"ConvertedArguments",
     R"awk(BEGIN { x = substr(s, "2"); y = atan2(1, 2); z = index(s, t, "3") })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_UNINIT
     4  PUSH_STRING "2"
     9  TO_INT
    10  PUSH_GLOBAL 8019
    13  CALL_BUILTIN 2, 2, 14
    18  STORE_GLOBAL 8018
    21  LINE 1
    24  PUSH_UNINIT
    25  PUSH_SMALL_INT 2
    27  TO_FLOAT
    28  PUSH_SMALL_INT 1
    30  TO_FLOAT
    31  CALL_BUILTIN 2, 2, 41
    36  STORE_GLOBAL 8020
    39  LINE 1
    42  PUSH_UNINIT
    43  PUSH_STRING "3"
    48  TO_INT
    49  PUSH_GLOBAL 8022
    52  PUSH_GLOBAL 8019
    55  CALL_BUILTIN 3, 3, 18
    60  STORE_GLOBAL 8021
    63  RETURN
)asm"},
    {"BareRegexAndRecordMatch",
     R"awk(/a/ { n++ }
$0 !~ /b/ { m++ })awk",
     R"asm(function 1000 (main rule): 0 parameters, names ";"
     0  LINE 1
     3  MATCH_RECORD_SOURCE "a", 0
     9  JUMP_IF_FALSE 17 (to 27)
    12  LINE 1
    15  PUSH_GLOBAL 8018
    18  TO_NUMBER
    19  ADD_INT 1
    24  STORE_GLOBAL 8018
    27  LINE 2
    30  MATCH_RECORD_SOURCE "b", 0
    36  NOT_INT
    37  JUMP_IF_FALSE 17 (to 55)
    40  LINE 2
    43  PUSH_GLOBAL 8019
    46  TO_NUMBER
    47  ADD_INT 1
    52  STORE_GLOBAL 8019
    55  RETURN
)asm"},
    {"PrintRecordDefault",
     R"awk(NR > 1)awk",
     R"asm(function 1000 (main rule): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_SPECIAL 25
     6  PUSH_SMALL_INT 1
     8  COMPARE 4
    10  JUMP_IF_FALSE 12 (to 23)
    13  PUSH_UNINIT
    14  PUSH_SMALL_INT 0
    16  LOAD_FIELD
    17  CALL_BUILTIN 1, 1, 1
    22  POP
    23  RETURN
)asm"},
    {"SourceOrderArguments",
     R"awk(BEGIN { print n++, n })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  RESERVE 2
     3  LINE 1
     6  PUSH_UNINIT
     7  PUSH_GLOBAL 8018
    10  TO_NUMBER
    11  DUP
    12  ADD_INT 1
    17  STORE_GLOBAL 8018
    20  STORE_LOCAL -12
    23  PUSH_GLOBAL 8018
    26  STORE_LOCAL -24
    29  PUSH_LOCAL -24
    32  PUSH_LOCAL -12
    35  CALL_BUILTIN 2, 2, 1
    40  PUSH_UNINIT
    41  STORE_LOCAL -24
    44  PUSH_UNINIT
    45  STORE_LOCAL -12
    48  POP
    49  RETURN
)asm"},
    {"SpecialVariables",
     R"awk(BEGIN { FS = ","; NR = NR + 1; sub(/a/, "b", FILENAME) })awk",
     R"asm(function 1000 (BEGIN): 0 parameters, names ";"
     0  LINE 1
     3  PUSH_STRING ","
     8  STORE_SPECIAL 1
    11  LINE 1
    14  PUSH_SPECIAL 25
    17  TO_NUMBER
    18  ADD_INT 1
    23  STORE_SPECIAL 25
    26  LINE 1
    29  PUSH_UNINIT
    30  PUSH_REF_SPECIAL 14
    33  PUSH_STRING "b"
    38  PUSH_REGEX_SOURCE "a", 0
    44  CALL_BUILTIN 3, 3, 5
    49  POP
    50  RETURN
)asm"},
};

std::string compile_listing(const std::string& program, std::string* errors) {
  std::vector<vexc::Source> sources{{"prog.awk", program, 0, uint32_t(program.size())}};
  vexc::CompileOutput out = vexc::compile(sources);
  for (const auto& d : out.errors) *errors += vexc::format_diagnostic(d, sources);
  return vexc::list_image(out.image);
}

class CodeShape : public testing::TestWithParam<Golden> {};

TEST_P(CodeShape, MatchesGoldenListing) {
  std::string errors;
  std::string listing = compile_listing(GetParam().program, &errors);
  EXPECT_EQ(errors, "");
  EXPECT_EQ(listing, GetParam().listing);
}

INSTANTIATE_TEST_SUITE_P(Compiler, CodeShape, testing::ValuesIn(kGolden),
                         [](const testing::TestParamInfo<Golden>& i) { return std::string(i.param.name); });

// The exact bytes of `print "text"` on line 215: LINE 215 is 6A D7 00.
TEST(CodeBytes, PrintTextOnLine215) {
  std::string program(214, '\n');
  program += "BEGIN { print \"text\" }\n";
  std::vector<vexc::Source> sources{{"p.awk", program, 0, 0}};
  vexc::CompileOutput out = vexc::compile(sources);
  ASSERT_TRUE(out.errors.empty());
  const std::vector<uint8_t>& img = out.image;
  // Find the instruction bytes in the image: LINE 215, PUSH_UNINIT, PUSH_STRING.
  const uint8_t want[] = {0x6A, 0xD7, 0x00, 0x4A, 0x36};
  auto it = std::search(img.begin(), img.end(), std::begin(want), std::end(want));
  ASSERT_NE(it, img.end());
  const uint8_t tail[] = {0x48, 1, 1, 1, 0, 0x56, 0x64};  // CALL_BUILTIN 1,1,1  POP  RETURN
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), it + 9));
}

}  // namespace
