# The GEDCOM reader: turns a GEDCOM 5.5 / 5.5.1 file into arrays keyed by
# the file's own cross-reference ids ("@I12@", "@F3@").
#
# Individuals (INDI records), in file order PERSON[1..PERSON_COUNT]:
#   IS_PERSON[id]          1
#   GIVEN[id], SURNAME[id], NAME_SUFFIX[id]   the parts of the first NAME
#   SEX[id], RIN[id]
#   EVENT_DATE[id, tag], EVENT_PLACE[id, tag], HAS_EVENT[id, tag]
#                          for BIRT CHR DEAT BURI BAPL ENDL SLGC
#   NOTES[id]              the notes, inline and referenced, "\n" between lines
#   NOTE_REFS[id]          referenced NOTE records, blank separated
#   SOURCES[id]            referenced SOUR records, blank separated
#   FAMC_LIST[id], FAMS_LIST[id]   family ids, blank separated
# Families (FAM records), FAMILY[1..FAMILY_COUNT]:
#   IS_FAMILY[id], HUSBAND[id], WIFE[id], CHILDREN[id] (blank separated),
#   EVENT_DATE/EVENT_PLACE/HAS_EVENT[id, tag] for MARR DIV SLGS
# Notes and sources: NOTE_TEXT[id], SOURCE_TITLE[id].
# Problems go to warn() (qelconv.awk); nothing in a file stops the reading.

function read_gedcom(file,   line, result, count, list, i) {
  CHARSET = ""
  LINE_NO = 0
  BYTES_READ = 0
  SEEN_HEAD = 0
  SEEN_TRLR = 0
  count = 0
  split("BIRT CHR DEAT BURI BAPL ENDL SLGC", list, " ")
  for (i in list)
    PERSON_EVENT[list[i]] = 1
  split("MARR DIV SLGS", list, " ")
  for (i in list)
    FAMILY_EVENT[list[i]] = 1
  RS = "\r\n|\r|\n"
  while ((result = (getline line < file)) > 0) {
    LINE_NO++
    BYTES_READ += length(line) + 1
    if (LINE_NO == 1)
      line = first_line(line)
    read_line(line)
    if (++count == 256) {
      count = 0
      if (check_in(int(40 * BYTES_READ / FILE_SIZE), "Reading GEDCOM"))
        break
    }
  }
  close(file)
  RS = "\n"
  if (result < 0)
    return 0
  if (!SEEN_HEAD)
    warn("the file has no GEDCOM header (0 HEAD)")
  if (!SEEN_TRLR && !CANCELLED)
    warn("the file has no trailer (0 TRLR); it may be cut short")
  if (BAD_BYTES > 0)
    warn(BAD_BYTES " line(s) held bytes that are not valid " (CHARSET == "" ? "UTF-8" : CHARSET) "; they were replaced")
  return 1
}

# A byte order mark settles the character set before the header does.
function first_line(line) {
  if (substr(line, 1, 3) == "\357\273\277") {
    CHARSET = "UTF-8"
    return substr(line, 4)
  }
  if (substr(line, 1, 2) == "\377\376" || substr(line, 1, 2) == "\376\377") {
    warn("the file is in UTF-16, which this converter does not read; save it as UTF-8")
    CHARSET = "UTF-16"
  }
  return line
}

# One line: LEVEL [@XREF@] TAG [VALUE].  The usual line (a level, one
# blank, a tag) takes the short road; leading blanks (indented files) and
# runs of blanks between the parts are put right first.
function read_line(line,   level, xref, tag, value, p) {
  p = index(line, " ")
  level = substr(line, 1, p - 1)
  if (p < 2 || level !~ /^[0-9][0-9]?$/ || substr(line, p + 1, 1) == " ") {
    line = tidy_line(line)
    if (line == "")
      return
    p = index(line, " ")
    level = substr(line, 1, p - 1)
    if (p == 0) {
      level = line
      line = ""
    }
    if (level !~ /^[0-9][0-9]?$/) {
      bad_line("the line does not start with a level number")
      return
    }
  }
  line = substr(line, p + 1)
  level += 0
  if (level > LEVEL + 1) {
    bad_line("level " level " follows level " LEVEL)
    return
  }
  xref = ""
  if (substr(line, 1, 1) == "@") {
    p = index(line, " ")
    if (p == 0) {
      bad_line("a cross-reference without a tag")
      return
    }
    xref = substr(line, 1, p - 1)
    line = substr(line, p + 1)
    if (substr(line, 1, 1) == " ")
      sub(/^ +/, "", line)
  }
  p = index(line, " ")
  if (p == 0) {
    tag = line
    value = ""
  } else {
    tag = substr(line, 1, p - 1)
    value = substr(line, p + 1)
    if (value ~ /[\000-\010\013-\037\177-\377]/ && CHARSET != "UTF-16")
      value = to_utf8(value)
  }
  if (tag == "") {
    bad_line("a line without a tag")
    return
  }
  LEVEL = level
  if (level == 0)
    start_record(xref, tag, value)
  else if (tag == "CONT" || tag == "CONC")
    continue_text(tag, value)
  else
    record_line(level, tag, value)
}

# A line with blanks where they do not belong: leading blanks go, and the
# blanks after the level and after a cross-reference become one.
function tidy_line(line,   head, rest) {
  sub(/^[ \t]+/, "", line)
  if (!match(line, /^[^ ]+ +/))
    return line
  head = substr(line, 1, index(line, " "))
  rest = substr(line, RSTART + RLENGTH)
  if (substr(rest, 1, 1) == "@" && match(rest, /^[^ ]+ +/))
    rest = substr(rest, 1, index(rest, " ")) substr(rest, RLENGTH + 1)
  return head rest
}

function bad_line(why) {
  if (BAD_LINES++ < 20)
    warn("line " LINE_NO ": " why "; the line was skipped")
  else if (BAD_LINES == 21)
    warn("more lines were skipped; the file may not be a GEDCOM file")
}

function start_record(xref, tag, value) {
  RECORD = ""
  RECORD_KIND = tag
  TEXT_KEY = ""
  EVENT = ""
  NAME_TAKEN = 0
  if (tag == "HEAD")
    SEEN_HEAD = 1
  else if (tag == "TRLR")
    SEEN_TRLR = 1
  if (tag != "HEAD" && tag != "TRLR" && xref == "") {
    RECORD_KIND = ""
    return
  }
  if (xref != "" && (xref in RECORD_TAG)) {
    warn("the id " xref " is used by two records; the second one was skipped")
    RECORD_KIND = ""
    return
  }
  RECORD = xref
  if (xref != "")
    RECORD_TAG[xref] = tag
  if (tag == "INDI") {
    PERSON[++PERSON_COUNT] = xref
    IS_PERSON[xref] = 1
    PERSON_ORDER[xref] = PERSON_COUNT
  } else if (tag == "FAM") {
    FAMILY[++FAMILY_COUNT] = xref
    IS_FAMILY[xref] = 1
  } else if (tag == "NOTE") {
    NOTE_TEXT[xref] = value
    TEXT_KEY = "note" SUBSEP xref
  }
}

# CONT starts a new line of the text above it, CONC continues the same line.
function continue_text(tag, value,   kind, key) {
  if (TEXT_KEY == "")
    return
  split(TEXT_KEY, key, SUBSEP)
  kind = key[1]
  if (tag == "CONT")
    value = "\n" value
  if (kind == "note")
    NOTE_TEXT[key[2]] = NOTE_TEXT[key[2]] value
  else if (kind == "notes")
    NOTES[key[2]] = NOTES[key[2]] value
  else if (kind == "title")
    SOURCE_TITLE[key[2]] = SOURCE_TITLE[key[2]] value
  else if (kind == "place")
    EVENT_PLACE[key[2], key[3]] = EVENT_PLACE[key[2], key[3]] value
}

function record_line(level, tag, value,   id, kind, event) {
  id = RECORD
  kind = RECORD_KIND
  TEXT_KEY = ""
  if (kind == "HEAD") {
    if (level == 1 && tag == "CHAR")
      header_charset(value)
    return
  }
  if (id == "")
    return
  if (kind == "INDI")
    person_line(id, level, tag, value)
  else if (kind == "FAM")
    family_line(id, level, tag, value)
  else if (kind == "SOUR" && level == 1 && (tag == "TITL" || (tag == "ABBR" && !(id in SOURCE_TITLE)))) {
    SOURCE_TITLE[id] = value
    TEXT_KEY = "title" SUBSEP id
  }
}

function header_charset(value,   set) {
  if (CHARSET != "")
    return
  set = choose_charset(value)
  if (set == "") {
    warn("unknown character set \"" value "\"; read as UTF-8")
    set = "UTF-8"
  }
  CHARSET = set
  if (set == "UTF-16")
    warn("the file is in UTF-16, which this converter does not read; save it as UTF-8")
}

# EVENT is the event the level-1 line above opened in this record (""
# when that line was no event, or an event of the same kind seen before:
# the first one counts), so that its DATE and PLAC lines need no lookup.
function person_line(id, level, tag, value) {
  if (level == 1) {
    EVENT = ""
    if (tag == "NAME") {
      if (!NAME_TAKEN) {
        split_name(id, value)
        NAME_TAKEN = 1
      }
    } else if (tag == "SEX")
      SEX[id] = toupper(substr(value, 1, 1))
    else if (tag == "RIN")
      RIN[id] = value
    else if (tag == "FAMC")
      FAMC_LIST[id] = FAMC_LIST[id] " " value
    else if (tag == "FAMS")
      FAMS_LIST[id] = FAMS_LIST[id] " " value
    else if (tag == "NOTE")
      add_note(id, value)
    else if (tag == "SOUR")
      add_source(id, value)
    else if (tag in PERSON_EVENT)
      open_event(id, tag)
    return
  }
  if (level == 2 && EVENT != "" && (tag == "DATE" || tag == "PLAC"))
    event_detail(id, tag, value)
  else if (tag == "SOUR")
    add_source(id, value)
}

function family_line(id, level, tag, value) {
  if (level == 1) {
    EVENT = ""
    if (tag == "HUSB" && !(id in HUSBAND))
      HUSBAND[id] = value
    else if (tag == "WIFE" && !(id in WIFE))
      WIFE[id] = value
    else if (tag == "CHIL")
      CHILDREN[id] = CHILDREN[id] " " value
    else if (tag in FAMILY_EVENT)
      open_event(id, tag)
    return
  }
  if (level == 2 && EVENT != "" && (tag == "DATE" || tag == "PLAC"))
    event_detail(id, tag, value)
}

function open_event(id, tag) {
  if ((id, tag) in HAS_EVENT)
    return
  HAS_EVENT[id, tag] = 1
  EVENT = tag
  EVENT_DATE_TAKEN = EVENT_PLACE_TAKEN = 0
}

function event_detail(id, tag, value) {
  if (tag == "DATE") {
    if (!EVENT_DATE_TAKEN)
      EVENT_DATE[id, EVENT] = value
    EVENT_DATE_TAKEN = 1
  } else if (!EVENT_PLACE_TAKEN) {
    EVENT_PLACE[id, EVENT] = value
    EVENT_PLACE_TAKEN = 1
    TEXT_KEY = "place" SUBSEP id SUBSEP EVENT
  }
}

# "John /Smith/ Jr." gives the given name, the surname between the
# slashes and what follows them.
function split_name(id, value,   p, rest, q) {
  p = index(value, "/")
  if (p == 0) {
    GIVEN[id] = trim(value)
    SURNAME[id] = ""
    return
  }
  GIVEN[id] = trim(substr(value, 1, p - 1))
  rest = substr(value, p + 1)
  q = index(rest, "/")
  if (q == 0) {
    SURNAME[id] = trim(rest)
    return
  }
  SURNAME[id] = trim(substr(rest, 1, q - 1))
  NAME_SUFFIX[id] = trim(substr(rest, q + 1))
}

function add_note(id, value) {
  if (value ~ /^@[^@ ]+@$/) {
    NOTE_REFS[id] = NOTE_REFS[id] " " value
    return
  }
  NOTES[id] = (id in NOTES) ? NOTES[id] "\n\n" value : value
  TEXT_KEY = "notes" SUBSEP id
}

function add_source(id, value) {
  if (value ~ /^@[^@ ]+@$/ && index(SOURCES[id] " ", " " value " ") == 0)
    SOURCES[id] = SOURCES[id] " " value
}

function trim(text) {
  sub(/^[ \t]+/, "", text)
  sub(/[ \t]+$/, "", text)
  return text
}

# Links people and families both ways, whichever side the file recorded,
# and drops references to records that do not exist:
#   PARENT_FAMILY[id]       the family the person is a child of
#   SPOUSE_FAMILIES[id]     the families the person is a spouse in
#   CHILD_LIST[fam]         the children, blank separated
function link_families(   i, id, fam, list, n, k, who) {
  for (i = 1; i <= FAMILY_COUNT; i++) {
    if (i % 1024 == 0 && check_in(41, "Linking families"))
      return
    fam = FAMILY[i]
    if (fam in HUSBAND)
      link_spouse(fam, HUSBAND[fam], "husband")
    if (fam in WIFE)
      link_spouse(fam, WIFE[fam], "wife")
    n = split(CHILDREN[fam], list, " ")
    for (k = 1; k <= n; k++)
      link_child(fam, list[k])
  }
  for (i = 1; i <= PERSON_COUNT; i++) {
    if (i % 1024 == 0 && check_in(42, "Linking families"))
      return
    id = PERSON[i]
    n = split(FAMC_LIST[id], list, " ")
    for (k = 1; k <= n; k++)
      if (!(list[k] in IS_FAMILY))
        warn(person_label(id) " names a parent family " list[k] " that does not exist")
      else
        link_child(list[k], id)
    n = split(FAMS_LIST[id], list, " ")
    for (k = 1; k <= n; k++)
      if (!(list[k] in IS_FAMILY))
        warn(person_label(id) " names a spouse family " list[k] " that does not exist")
      else if (HUSBAND[list[k]] != id && WIFE[list[k]] != id) {
        who = (SEX[id] == "F") ? "wife" : "husband"
        if (who == "wife" && !(list[k] in WIFE) || who == "husband" && !(list[k] in HUSBAND)) {
          if (who == "wife") WIFE[list[k]] = id
          else HUSBAND[list[k]] = id
          link_spouse(list[k], id, who)
        }
      }
  }
}

function link_spouse(fam, id, role) {
  if (!(id in IS_PERSON)) {
    warn("family " fam " names a " role " " id " who does not exist")
    if (role == "husband") delete HUSBAND[fam]
    else delete WIFE[fam]
    return
  }
  if (index(SPOUSE_FAMILIES[id] " ", " " fam " ") == 0)
    SPOUSE_FAMILIES[id] = SPOUSE_FAMILIES[id] " " fam
}

function link_child(fam, id) {
  if (!(id in IS_PERSON)) {
    warn("family " fam " names a child " id " who does not exist")
    return
  }
  if (index(CHILD_LIST[fam] " ", " " id " ") == 0)
    CHILD_LIST[fam] = CHILD_LIST[fam] " " id
  if (!(id in PARENT_FAMILY))
    PARENT_FAMILY[id] = fam
}

# FATHER[id] and MOTHER[id], "" when unknown, for every person: the charts
# ask for them again and again.
function find_parents(   i, id, fam) {
  for (i = 1; i <= PERSON_COUNT; i++) {
    id = PERSON[i]
    fam = (id in PARENT_FAMILY) ? PARENT_FAMILY[id] : ""
    FATHER[id] = (fam in HUSBAND) ? HUSBAND[fam] : ""
    MOTHER[id] = (fam in WIFE) ? WIFE[fam] : ""
  }
}

function father_of(id) {
  return FATHER[id]
}

function mother_of(id) {
  return MOTHER[id]
}

# A person who is their own ancestor makes the parent links a loop.  The
# pages stop at a fixed number of generations, so the loop cannot hang
# them, but the file is wrong and the report says so.  Depth-first walk
# with a stack of its own (the lines of a big file are deeper than any
# call stack); STATE: 1 on the current path, 2 done.
function check_ancestry(   i, start, stack, next_parent, depth, id, parent, state, reported) {
  for (i = 1; i <= PERSON_COUNT; i++) {
    if (i % 1024 == 0 && check_in(43, "Checking the lines of descent"))
      return
    start = PERSON[i]
    if (state[start])
      continue
    depth = 1
    stack[1] = start
    next_parent[1] = 0
    state[start] = 1
    while (depth > 0) {
      id = stack[depth]
      parent = ""
      while (parent == "" && next_parent[depth] < 2) {
        next_parent[depth]++
        parent = (next_parent[depth] == 1) ? father_of(id) : mother_of(id)
      }
      if (parent == "") {
        state[id] = 2
        depth--
        continue
      }
      if (state[parent] == 1) {
        if (!(parent in reported)) {
          reported[parent] = 1
          warn(person_label(parent) " is their own ancestor")
        }
        continue
      }
      if (state[parent] == 2)
        continue
      state[parent] = 1
      stack[++depth] = parent
      next_parent[depth] = 0
    }
  }
}
