# qelconv: turns a GEDCOM file into a web site of pedigree charts and
# indexes.
#
#   qelconv @options.cfg          the options file the front end writes
#   qelconv -G5 -O"out" family.ged   the same options on the command line
#
# The front end follows the run through three files in the current folder:
# the converter writes "_prog_.~" (status text, "%", two-digit percentage)
# while it works and "results.txt" (the report) when it ends, and stops
# when "_quit_.~" appears.  Both files it writes become visible under
# their names only when complete (written under another name, then
# renamed).
#
# The program is one BEGIN action; main() tells the whole run.  Options
# live in OPT[...] (read_options), the GEDCOM data in the arrays described
# in gedcom.awk, the pages are drawn by pages.awk.

BEGIN { main() }

function main(   status) {
  START_TIME = time()
  TIMING = ENVIRON["QELCONV_TIMING"] != ""
  LAST_REPORT = -1
  charset_tables()
  default_options()
  recover_runtime_options()
  if (!read_arguments()) {
    finish(2)
    return
  }
  if (filemode(QUIT_FILE) != "")
    rmfile(QUIT_FILE)
  status = convert()
  finish(status)
}

function convert() {
  if (OPT["gedcom"] == "") {
    problem("No GEDCOM file was given.")
    return 2
  }
  FILE_SIZE = filesize(OPT["gedcom"])
  if (filemode(OPT["gedcom"]) == "" || filemode(OPT["gedcom"]) ~ /^d/ || FILE_SIZE < 0) {
    problem("The GEDCOM file " OPT["gedcom"] " cannot be found.")
    return 2
  }
  if (FILE_SIZE < 1)
    FILE_SIZE = 1
  if (!prepare_output(OPT["output"]))
    return 2

  progress("Reading GEDCOM", 0)
  if (!read_gedcom(OPT["gedcom"])) {
    problem("The GEDCOM file " OPT["gedcom"] " cannot be read.")
    return 2
  }
  if (CANCELLED)
    return 1
  progress("Linking families", 40)
  link_families()
  find_parents()
  check_ancestry()
  if (CANCELLED)
    return 1
  if (PERSON_COUNT == 0)
    warn("the file holds no individuals")
  choose_principal()
  mark_living()
  if (check_in(45, "Planning charts"))
    return 1
  plan_charts()
  write_site()
  if (CANCELLED)
    return 1
  progress("Done", 99)
  return 0
}

# ---------------------------------------------------------------------------
# Options
# ---------------------------------------------------------------------------

function default_options() {
  QUIT_FILE = "_quit_.~"
  PROGRESS_FILE = "_prog_.~"
  RESULTS_FILE = "results.txt"
  OPT["generations"] = 4
  OPT["page size"] = 100
  OPT["charts per page"] = 10
  OPT["output"] = "."
  OPT["gedcom"] = ""
  OPT["map"] = "names"
  OPT["font"] = ""
  OPT["living"] = ""
}

# The runtime takes a leading -F, -v or -w for itself before the program
# sees its arguments.  -F is also this program's font option: "qelconv -F2
# ..." arrives as FS = "2", and a bare "-F" swallows the next argument.
function recover_runtime_options() {
  if (FS == " ")
    return
  option_line("-F" (FS ~ /^[12]$/ ? FS : ""))
  if (FS !~ /^[12]$/ && FS != "\t")
    option_line(FS)
  FS = " "
}

function read_arguments(   i, arg) {
  for (i = 1; i < ARGC; i++) {
    arg = ARGV[i]
    if (substr(arg, 1, 1) == "@") {
      if (!read_options_file(substr(arg, 2)))
        return 0
    } else
      option_line(arg)
  }
  return 1
}

function read_options_file(file,   line, result) {
  OPTIONS_FILE = file
  RS = "\r\n|\r|\n"
  while ((result = (getline line < file)) > 0)
    option_line(line)
  close(file)
  RS = "\n"
  if (result < 0) {
    problem("The options file " file " cannot be read.")
    return 0
  }
  return 1
}

# One option, as a line of options.cfg or an argument.  Quotes around
# values are optional, because a shell takes them off command-line
# arguments.
function option_line(line,   code, rest, p) {
  sub(/[\r\n]+$/, "", line)
  if (line == "")
    return
  if (substr(line, 1, 1) != "-") {
    OPT["gedcom"] = unquote(line)
    return
  }
  code = substr(line, 2, 1)
  rest = substr(line, 3)
  if (code ~ /^[1AD]$/ && rest ~ /^(BIRT|DEAT|MARR|BAPL|ENDL|SLGC)$/)
    SHOW[code, rest] = 1
  else if (code == "D" && rest == "")
    OPT["descendants"] = 1
  else if (code == "N")
    OPT["notes"] = 1
  else if (code == "G")
    OPT["generations"] = number_option("-G", rest, 1, 10, OPT["generations"])
  else if (code == "P")
    OPT["page size"] = number_option("-P", rest, 1, 500, OPT["page size"])
  else if (code == "K")
    OPT["charts per page"] = number_option("-K", rest, 0, 100, OPT["charts per page"])
  else if (code == "T")
    OPT["footnote"] = unquote(rest)
  else if (code == "O")
    OPT["output"] = (unquote(rest) == "") ? "." : unquote(rest)
  else if (code == "C")
    OPT["name index"] = 1
  else if (code == "S")
    OPT["surname index"] = 1
  else if (code == "X")
    OPT["gendex"] = 1
  else if (code == "Y")
    OPT["time line"] = 1
  else if (code == "L")
    OPT["living"] = number_option("-L", rest, 1000, 3000, 1900)
  else if (code == "I")
    OPT["rin"] = trim(rest)
  else if (code == "M")
    OPT["map"] = (substr(rest, 1, 1) == "B") ? "bars" : "names"
  else if (code == "F")
    OPT["font"] = (rest == "1") ? "small" : (rest == "2") ? "large" : ""
  else if (code == "B")
    button_option(rest)
  else if (code == "R" || code == "Q")
    return
  else
    warn("unknown option " line " ignored")
}

# -B"text":url; the text ends at the first quote-colon, so it may hold
# a colon itself.  A bare -B means no button.
function button_option(rest,   p) {
  if (rest == "")
    return
  p = index(rest, "\":")
  if (substr(rest, 1, 1) == "\"" && p > 0) {
    OPT["button text"] = substr(rest, 2, p - 2)
    OPT["button url"] = substr(rest, p + 2)
  } else if ((p = index(rest, ":")) > 0 && rest !~ /^[A-Za-z]+:\/\//) {
    OPT["button text"] = unquote(substr(rest, 1, p - 1))
    OPT["button url"] = substr(rest, p + 1)
  } else
    OPT["button text"] = unquote(rest)
}

function number_option(name, text, low, high, fallback) {
  text = trim(text)
  if (text !~ /^[0-9]+$/) {
    warn("option " name text " is not a number; " fallback " is used")
    return fallback
  }
  text += 0
  if (text < low || text > high) {
    warn("option " name text " is out of range; " (text < low ? low : high) " is used")
    return text < low ? low : high
  }
  return text
}

function unquote(text) {
  if (substr(text, 1, 1) == "\"" && length(text) >= 2 && substr(text, length(text)) == "\"")
    return substr(text, 2, length(text) - 2)
  return text
}

# ---------------------------------------------------------------------------
# Progress, cancel and the report
# ---------------------------------------------------------------------------

# Called often from every long loop: reports progress once a second and
# answers a quit request.  Returns 1 when the run must stop.
function check_in(percent, status,   now) {
  if (CANCELLED)
    return 1
  if (filemode(QUIT_FILE) != "") {
    CANCELLED = 1
    return 1
  }
  now = time()
  if (now != LAST_REPORT || status != LAST_STATUS)
    progress(status, percent)
  return 0
}

function progress(status, percent,   temp) {
  if (TIMING && status != LAST_STATUS)
    printf "%s at %d s (%s)\n", status, time() - START_TIME, processor_time() > "/dev/stderr"
  LAST_REPORT = time()
  LAST_STATUS = status
  if (percent > 99) percent = 99
  if (percent < 0) percent = 0
  temp = "_prog_.tmp"
  printf "%s%%%02d\r\n", status, percent > temp
  close(temp)
  rmfile(PROGRESS_FILE)
  rename(temp, PROGRESS_FILE)
}

# The processor time used so far, where the system shows it (Linux).
function processor_time(   line, field, saved) {
  saved = RS
  RS = "\n"
  line = ""
  getline line < "/proc/self/stat"
  close("/proc/self/stat")
  RS = saved
  sub(/^.*\) /, "", line)
  split(line, field, " ")
  return (field[12] == "") ? "" : "user " field[12] / 100 " s, system " field[13] / 100 " s"
}

function warn(text) {
  WARNING_COUNT++
  if (WARNING_COUNT <= 50)
    WARNING_TEXT[WARNING_COUNT] = text
}

function problem(text) {
  PROBLEM = text
}

function person_label(id) {
  return id " (" display_name(id) ")"
}

# Writes the report and leaves.  A cancelled run first removes every file
# it wrote, so no half site is left behind.
function finish(status,   temp, i, elapsed) {
  if (CANCELLED) {
    remove_written()
    status = 1
  }
  elapsed = time() - START_TIME
  temp = "results.tmp"
  printf "" > temp
  if (CANCELLED) {
    print "Conversion cancelled." > temp
    print "The pages written so far were removed." > temp
  } else if (PROBLEM != "") {
    print "Conversion failed." > temp
    print PROBLEM > temp
  } else {
    print "Conversion complete." > temp
    print "GEDCOM file: " OPT["gedcom"] > temp
    print "Character set: " (CHARSET == "" ? "UTF-8 (not named in the file)" : CHARSET) > temp
    print "Output folder: " OPT["output"] > temp
  }
  print "Individuals: " PERSON_COUNT + 0 > temp
  print "Families: " FAMILY_COUNT + 0 > temp
  print "Pages written: " PAGES_WRITTEN + 0 > temp
  print "Warnings: " WARNING_COUNT + 0 > temp
  for (i = 1; i <= WARNING_COUNT && i <= 50; i++)
    print "  " WARNING_TEXT[i] > temp
  if (WARNING_COUNT > 50)
    print "  ... and " WARNING_COUNT - 50 " more" > temp
  print "Time taken: " elapsed " second" (elapsed == 1 ? "" : "s") > temp
  close(temp)
  rmfile(RESULTS_FILE)
  rename(temp, RESULTS_FILE)
  if (!CANCELLED)
    rmfile(PROGRESS_FILE)
  exit status
}
