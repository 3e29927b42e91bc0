# The character sets of GEDCOM files, turned into UTF-8 for the pages.
#
# A GEDCOM file names its character set in the header ("1 CHAR ANSEL",
# "UTF-8", "ASCII", "ANSI"); every line read after that passes through
# to_utf8().  The tables below are built once by charset_tables():
#   ANSEL_CHAR[byte]  UTF-8 text of an ANSEL spacing character
#   ANSEL_MARK[byte]  UTF-8 text of an ANSEL combining diacritic; in ANSEL
#                     the diacritic comes before its base letter, in UTF-8
#                     after it
#   COMPOSED[base mark]  the precomposed letter for a base letter and one
#                     diacritic, where Unicode has one (so "e" + acute
#                     becomes one "é", as text in other UTF-8 files is)
#   CP1252[byte]      UTF-8 text of a Windows-1252 byte from 0x80 up
#   BYTE_VALUE[byte]  the number of a byte, for bytes from 0x80 up (bytes
#                     are looked up, never compared, so that no collation
#                     order of the locale can come in)
# CHARSET holds the set in force: "UTF-8", "ANSEL", "ANSI" or "ASCII".
# BAD_BYTES counts bytes that fit no character and were replaced.

# UTF-8 encoding of one Unicode code point.
function utf8(code) {
  if (code < 128)
    return sprintf("%c", code)
  if (code < 2048)
    return sprintf("%c%c", 192 + int(code / 64), 128 + code % 64)
  if (code < 65536)
    return sprintf("%c%c%c", 224 + int(code / 4096), 128 + int(code / 64) % 64, 128 + code % 64)
  return sprintf("%c%c%c%c", 240 + int(code / 262144), 128 + int(code / 4096) % 64,
                 128 + int(code / 64) % 64, 128 + code % 64)
}

function charset_tables(   i, list, n, pair, k) {
  for (i = 128; i < 256; i++)
    BYTE_VALUE[sprintf("%c", i)] = i

  # ANSEL spacing characters (with the GEDCOM additions B0-BF, C7-CF),
  # as "byte=code point" pairs in hexadecimal.
  n = split("A1=0141 A2=00D8 A3=0110 A4=00DE A5=00C6 A6=0152 A7=02B9 A8=00B7 " \
            "A9=266D AA=00AE AB=00B1 AC=01A0 AD=01AF AE=02BC B0=02BB B1=0142 " \
            "B2=00F8 B3=0111 B4=00FE B5=00E6 B6=0153 B7=02BA B8=0131 B9=00A3 " \
            "BA=00F0 BC=01A1 BD=01B0 BE=25A1 BF=25A0 C0=00B0 C1=2113 C2=2117 " \
            "C3=00A9 C4=266F C5=00BF C6=00A1 C7=00DF C8=20AC CD=0065 CE=006F " \
            "CF=00DF 8D=200D 8E=200C A0=00A0", list, " ")
  for (i = 1; i <= n; i++) {
    split(list[i], pair, "=")
    ANSEL_CHAR[sprintf("%c", hex(pair[1]))] = utf8(hex(pair[2]))
  }
  # The non-sorting markers NSB and NSE carry no text.
  ANSEL_CHAR[sprintf("%c", 136)] = ""
  ANSEL_CHAR[sprintf("%c", 137)] = ""

  n = split("E0=0309 E1=0300 E2=0301 E3=0302 E4=0303 E5=0304 E6=0306 E7=0307 " \
            "E8=0308 E9=030C EA=030A EB=FE20 EC=FE21 ED=0315 EE=030B EF=0310 " \
            "F0=0327 F1=0328 F2=0323 F3=0324 F4=0325 F5=0333 F6=0332 F7=0326 " \
            "F8=031C F9=032E FA=FE22 FB=FE23 FE=0313", list, " ")
  for (i = 1; i <= n; i++) {
    split(list[i], pair, "=")
    ANSEL_MARK[sprintf("%c", hex(pair[1]))] = utf8(hex(pair[2]))
  }

  # Precomposed letters: for each diacritic, the base letters that have one,
  # each followed by the code point of the composed letter.
  compose_table("0300", "A=C0 E=C8 I=CC O=D2 U=D9 a=E0 e=E8 i=EC o=F2 u=F9 N=1F8 n=1F9 W=1E80 w=1E81 Y=1EF2 y=1EF3")
  compose_table("0301", "A=C1 E=C9 I=CD O=D3 U=DA Y=DD a=E1 e=E9 i=ED o=F3 u=FA y=FD " \
                        "C=106 c=107 L=139 l=13A N=143 n=144 R=154 r=155 S=15A s=15B Z=179 z=17A G=1F4 g=1F5")
  compose_table("0302", "A=C2 E=CA I=CE O=D4 U=DB a=E2 e=EA i=EE o=F4 u=FB C=108 c=109 G=11C g=11D " \
                        "H=124 h=125 J=134 j=135 S=15C s=15D W=174 w=175 Y=176 y=177")
  compose_table("0303", "A=C3 N=D1 O=D5 a=E3 n=F1 o=F5 I=128 i=129 U=168 u=169")
  compose_table("0304", "A=100 a=101 E=112 e=113 I=12A i=12B O=14C o=14D U=16A u=16B")
  compose_table("0306", "A=102 a=103 E=114 e=115 G=11E g=11F I=12C i=12D O=14E o=14F U=16C u=16D")
  compose_table("0307", "C=10A c=10B E=116 e=117 G=120 g=121 I=130 Z=17B z=17C")
  compose_table("0308", "A=C4 E=CB I=CF O=D6 U=DC a=E4 e=EB i=EF o=F6 u=FC y=FF Y=178")
  compose_table("030A", "A=C5 a=E5 U=16E u=16F")
  compose_table("030B", "O=150 o=151 U=170 u=171")
  compose_table("030C", "C=10C c=10D D=10E d=10F E=11A e=11B N=147 n=148 R=158 r=159 " \
                        "S=160 s=161 T=164 t=165 Z=17D z=17E")
  compose_table("0327", "C=C7 c=E7 G=122 g=123 K=136 k=137 L=13B l=13C N=145 n=146 " \
                        "R=156 r=157 S=15E s=15F T=162 t=163")
  compose_table("0328", "A=104 a=105 E=118 e=119 I=12E i=12F U=172 u=173")

  # Windows-1252: 0x80-0x9F hold the typographic characters, the rest is
  # Latin-1.  The five unused bytes keep their C1 code points.
  n = split("20AC 0081 201A 0192 201E 2026 2020 2021 02C6 2030 0160 2039 0152 008D 017D 008F " \
            "0090 2018 2019 201C 201D 2022 2013 2014 02DC 2122 0161 203A 0153 009D 017E 0178", list, " ")
  for (i = 1; i <= n; i++)
    CP1252[sprintf("%c", 127 + i)] = utf8(hex(list[i]))
  for (i = 160; i < 256; i++)
    CP1252[sprintf("%c", i)] = utf8(i)
}

function compose_table(mark, letters,   list, n, i, pair) {
  mark = utf8(hex(mark))
  n = split(letters, list, " ")
  for (i = 1; i <= n; i++) {
    split(list[i], pair, "=")
    COMPOSED[pair[1] mark] = utf8(hex(pair[2]))
  }
}

function hex(text,   value, i, c) {
  value = 0
  for (i = 1; i <= length(text); i++) {
    c = index("0123456789ABCDEF", toupper(substr(text, i, 1)))
    if (c == 0)
      return value
    value = value * 16 + c - 1
  }
  return value
}

# The character set named by a CHAR value.
function choose_charset(name) {
  name = toupper(name)
  if (name ~ /^UTF-?8/)
    return "UTF-8"
  if (name ~ /^ANSEL/)
    return "ANSEL"
  if (name ~ /^(ANSI|IBMPC|IBM|WINDOWS|CP1252|LATIN|ISO)/)
    return "ANSI"
  if (name ~ /^ASCII/)
    return "ASCII"
  if (name ~ /^UNICODE|^UTF-?16/)
    return "UTF-16"
  return ""
}

# The text of a line in UTF-8.  Control characters (NUL included) other than the tab
# cannot appear in HTML and are dropped.
function to_utf8(line) {
  if (line !~ /[\000-\010\013-\037\177-\377]/)
    return line
  if (line ~ /[\000-\010\013-\037\177]/)
    gsub(/[\000-\010\013-\037\177]/, "", line)
  if (line !~ /[\200-\377]/)
    return line
  if (CHARSET == "ANSEL")
    return ansel_to_utf8(line)
  if (CHARSET == "ANSI")
    return cp1252_to_utf8(line)
  return checked_utf8(line)
}

# ANSEL: spacing characters map one to one; combining diacritics are
# gathered and written after the character that follows them.
function ansel_to_utf8(line,   out, marks, count, i, n, c, base) {
  out = ""
  marks = ""
  count = 0
  n = length(line)
  for (i = 1; i <= n; i++) {
    c = substr(line, i, 1)
    if (c in ANSEL_MARK) {
      marks = marks ANSEL_MARK[c]
      count++
      continue
    }
    if (c in ANSEL_CHAR)
      base = ANSEL_CHAR[c]
    else if (c in BYTE_VALUE) {
      base = "\357\277\275"
      BAD_BYTES++
    } else
      base = c
    if (count == 1 && (base marks) in COMPOSED)
      out = out COMPOSED[base marks]
    else
      out = out base marks
    marks = ""
    count = 0
  }
  # Diacritics at the end of a line have no base: they go on a no-break
  # space, the way a lone diacritic is shown.
  if (count > 0)
    out = out "\302\240" marks
  return out
}

function cp1252_to_utf8(line,   out, i, n, c) {
  out = ""
  n = length(line)
  for (i = 1; i <= n; i++) {
    c = substr(line, i, 1)
    out = out ((c in CP1252) ? CP1252[c] : c)
  }
  return out
}

# UTF-8 text is kept as it is where it is well formed; a byte that starts
# no valid sequence is taken as Windows-1252, which is what such stray
# bytes nearly always are.
function checked_utf8(line,   rest) {
  rest = line
  gsub(/[\302-\337][\200-\277]|[\340-\357][\200-\277][\200-\277]|[\360-\364][\200-\277][\200-\277][\200-\277]/, "", rest)
  if (rest !~ /[\200-\377]/)
    return line
  BAD_BYTES++
  return repaired_utf8(line)
}

function byte_value(c) {
  return (c in BYTE_VALUE) ? BYTE_VALUE[c] : 0
}

function repaired_utf8(line,   out, i, n, c, v, len, seq, k, ok) {
  out = ""
  n = length(line)
  for (i = 1; i <= n; i++) {
    c = substr(line, i, 1)
    if (!(c in BYTE_VALUE)) {
      out = out c
      continue
    }
    v = BYTE_VALUE[c]
    len = (v >= 194 && v <= 223) ? 2 : (v >= 224 && v <= 239) ? 3 : (v >= 240 && v <= 244) ? 4 : 0
    ok = len > 0 && i + len - 1 <= n
    for (k = 1; ok && k < len; k++)
      ok = byte_value(substr(line, i + k, 1)) >= 128 && byte_value(substr(line, i + k, 1)) < 192
    if (ok) {
      out = out substr(line, i, len)
      i += len - 1
    } else
      out = out CP1252[c]
  }
  return out
}
