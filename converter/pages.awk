# The web site: pedigree charts, indexes, GENDEX.txt and the site map
# "map.html", all UTF-8 HTML5 sharing the stylesheet "qelconv.css".
#
# Charts.  Chart 1 starts at the principal ancestor (ROOT); every person in
# a chart's last generation whose line goes on starts a chart of their own,
# linked from that box; people not reached that way (descendants, other
# branches) start further charts, so that everyone has a place.
#   CHART_ROOT[c]     the person a chart starts at, c = 1..CHART_COUNT
#   CHART_PARENT[c]   the chart whose last generation leads to chart c
#   ROOT_CHART[id]    the chart that starts at a person
#   HOME_CHART[id]    the chart an index entry leads to: the person's own
#                     chart, else the first chart that shows them
# Pages: chart c is on page PAGE_OF[c] ("chartN.html"), K charts a page.
# Every file written is listed in WRITTEN[1..FILES_WRITTEN] so that a
# cancelled run can take them back.

# Makes the output folder (and its missing parents) and proves that files
# can be written there.
function prepare_output(folder,   probe, f) {
  OUT = folder
  sub(/[\/\\]+$/, "", OUT)
  if (OUT == "")
    OUT = (folder ~ /^[\/\\]/) ? substr(folder, 1, 1) : "."
  if (!make_folders(OUT)) {
    problem("The output folder " folder " cannot be created.")
    return 0
  }
  probe = OUT "/_qelconv_.tmp"
  f = fopen(probe, "w")
  if ((f "") == "0") {
    problem("The output folder " folder " cannot be written to.")
    return 0
  }
  close(probe)
  rmfile(probe)
  return 1
}

function make_folders(path,   parts, n, i, sofar) {
  if (filemode(path) ~ /^d/)
    return 1
  n = split(path, parts, /[\/\\]/)
  sofar = ""
  for (i = 1; i <= n; i++) {
    sofar = (i == 1) ? parts[1] : sofar "/" parts[i]
    if (sofar == "" || parts[i] == "" || sofar ~ /^[A-Za-z]:$/)
      continue
    if (filemode(sofar) == "")
      mkdir(sofar)
  }
  return filemode(path) ~ /^d/
}

# ---------------------------------------------------------------------------
# Who is shown, and how
# ---------------------------------------------------------------------------

# The principal ancestor: the person whose RIN the -I option names (an id
# such as I12 or @I12@ is taken too), else the first person of the file.
function choose_principal(   i, want) {
  ROOT = (PERSON_COUNT > 0) ? PERSON[1] : ""
  want = OPT["rin"]
  if (want == "" || PERSON_COUNT == 0)
    return
  for (i = 1; i <= PERSON_COUNT; i++)
    if (RIN[PERSON[i]] == want) {
      ROOT = PERSON[i]
      return
    }
  if (("@" want "@") in IS_PERSON) {
    ROOT = "@" want "@"
    return
  }
  if (want in IS_PERSON) {
    ROOT = want
    return
  }
  warn("no individual has the RIN " want "; the charts start at " person_label(ROOT))
}

# With -L, a person born after that year who has no death is private.
function mark_living(   i, id, year) {
  if (OPT["living"] == "")
    return
  for (i = 1; i <= PERSON_COUNT; i++) {
    if (i % 1024 == 0 && check_in(44, "Linking families"))
      return
    id = PERSON[i]
    year = birth_year(id)
    if (year != "" && year > OPT["living"] && !((id, "DEAT") in HAS_EVENT) && !((id, "BURI") in HAS_EVENT))
      LIVING[id] = 1
  }
}

# Years of birth and death (baptism and burial when those are missing),
# worked out once: BIRTH_YEAR[id], DEATH_YEAR[id], "" when unknown.
function birth_year(id) {
  if (!(id in BIRTH_YEAR))
    BIRTH_YEAR[id] = ((id, "BIRT") in EVENT_DATE) ? year_of(EVENT_DATE[id, "BIRT"]) : \
                     ((id, "CHR") in EVENT_DATE) ? year_of(EVENT_DATE[id, "CHR"]) : ""
  return BIRTH_YEAR[id]
}

function death_year(id) {
  if (!(id in DEATH_YEAR))
    DEATH_YEAR[id] = ((id, "DEAT") in EVENT_DATE) ? year_of(EVENT_DATE[id, "DEAT"]) : \
                     ((id, "BURI") in EVENT_DATE) ? year_of(EVENT_DATE[id, "BURI"]) : ""
  return DEATH_YEAR[id]
}

# The year of a GEDCOM date: its last number of three or four digits
# ("ABT 1850", "BET 1850 AND 1860" gives 1860, "12 MAR 1701/02" 1701).
function year_of(date,   year) {
  year = ""
  while (match(date, /[0-9][0-9][0-9][0-9]?/)) {
    year = substr(date, RSTART, RLENGTH) + 0
    date = substr(date, RSTART + RLENGTH)
    if (substr(date, 1, 1) == "/")
      break
  }
  return year
}

function display_name(id,   name) {
  if (id in LIVING)
    return "Living"
  name = GIVEN[id]
  if (SURNAME[id] != "")
    name = (name == "") ? SURNAME[id] : name " " SURNAME[id]
  if (NAME_SUFFIX[id] != "")
    name = name " " NAME_SUFFIX[id]
  return (name == "") ? "(no name)" : name
}

function name_html(id) {
  if (!(id in NAME_HTML))
    NAME_HTML[id] = esc(display_name(id))
  return NAME_HTML[id]
}

function life_span(id,   b, d) {
  if (id in LIVING)
    return ""
  b = birth_year(id)
  d = death_year(id)
  if (b == "" && d == "")
    return ""
  return "(" b "&ndash;" d ")"
}

function esc(text) {
  if (text ~ /[&<>"]/) {
    gsub(/&/, "\\&amp;", text)
    gsub(/</, "\\&lt;", text)
    gsub(/>/, "\\&gt;", text)
    gsub(/"/, "\\&quot;", text)
  }
  return text
}

# Where a link to a person leads, from inside chart `here`.
function person_link(id, here) {
  if (TARGET[id] == "" || TARGET[id] == here)
    return ""
  return HREF[id]
}

function chart_href(c, here) {
  if (here != "" && PAGE_OF[c] == PAGE_OF[here])
    return "#c" c
  return "chart" PAGE_OF[c] ".html#c" c
}

# ---------------------------------------------------------------------------
# Planning the charts
# ---------------------------------------------------------------------------

# The people of a chart by Ahnentafel number: anc[1] the person the chart
# starts at, anc[2n] and anc[2n+1] the father and mother of anc[n].  Only
# known people are entered, and their numbers, in increasing order, go to
# known[1..count]; the count is returned.  (Walking every number would
# cost 1023 steps a chart at ten generations, mostly over nobody.)
function fill_ancestors(root, anc, known,   count, i, n, last, p) {
  split("", anc)
  split("", known)
  anc[1] = root
  known[1] = 1
  count = 1
  last = int(2 ^ OPT["generations"]) - 1
  for (i = 1; i <= count && 2 * known[i] <= last; i++) {
    n = known[i]
    p = FATHER[anc[n]]
    if (p != "") {
      anc[2 * n] = p
      known[++count] = 2 * n
    }
    p = MOTHER[anc[n]]
    if (p != "") {
      anc[2 * n + 1] = p
      known[++count] = 2 * n + 1
    }
  }
  return count
}

function plan_charts(   c, order, count, next_person, anc, known, shown, i, n, p, first_of_last, per_page) {
  CHART_COUNT = 0
  if (ROOT == "")
    return
  new_chart(ROOT, 0)
  # People not reached from the principal ancestor start charts of their
  # own, the youngest first (those without children), so that each such
  # chart takes in as many ancestors as it can.
  count = 0
  for (n = 1; n <= PERSON_COUNT; n++)
    if (!has_children(PERSON[n]))
      order[++count] = PERSON[n]
  for (n = 1; n <= PERSON_COUNT; n++)
    if (has_children(PERSON[n]))
      order[++count] = PERSON[n]
  next_person = 1
  first_of_last = int(2 ^ (OPT["generations"] - 1))
  for (c = 1; c <= CHART_COUNT; c++) {
    shown = fill_ancestors(CHART_ROOT[c], anc, known)
    for (i = 1; i <= shown; i++) {
      n = known[i]
      p = anc[n]
      if (!(p in HOME_CHART))
        HOME_CHART[p] = c
      if (n >= first_of_last && !(p in ROOT_CHART) && (father_of(p) != "" || mother_of(p) != ""))
        new_chart(p, c)
    }
    place_siblings(c)
    if (c == CHART_COUNT)
      while (next_person <= count) {
        p = order[next_person++]
        if (!(p in HOME_CHART)) {
          new_chart(p, 0)
          break
        }
      }
    if (c % 64 == 0 && check_in(45, "Planning charts"))
      return
  }
  per_page = (OPT["charts per page"] < 1) ? 1 : OPT["charts per page"]
  for (c = 1; c <= CHART_COUNT; c++)
    PAGE_OF[c] = int((c - 1) / per_page) + 1
  PAGE_COUNT = PAGE_OF[CHART_COUNT]
  # Where each person's links lead: TARGET[id] the chart, HREF[id] the link.
  for (n = 1; n <= PERSON_COUNT; n++) {
    p = PERSON[n]
    c = (p in ROOT_CHART) ? ROOT_CHART[p] : (p in HOME_CHART) ? HOME_CHART[p] : ""
    TARGET[p] = c
    HREF[p] = (c == "") ? "" : "chart" PAGE_OF[c] ".html#c" c
  }
}

function has_children(id,   fams, n, i) {
  n = split(SPOUSE_FAMILIES[id], fams, " ")
  for (i = 1; i <= n; i++)
    if (CHILD_LIST[fams[i]] != "")
      return 1
  return 0
}

# The brothers and sisters of a chart's person are listed with the chart,
# which becomes their place in the indexes unless they have a chart of
# their own.
function place_siblings(c,   root, kids, n, i) {
  root = CHART_ROOT[c]
  if (!(root in PARENT_FAMILY))
    return
  n = split(CHILD_LIST[PARENT_FAMILY[root]], kids, " ")
  for (i = 1; i <= n; i++)
    if (kids[i] != root && !(kids[i] in HOME_CHART))
      HOME_CHART[kids[i]] = c
}

function new_chart(root, parent) {
  CHART_ROOT[++CHART_COUNT] = root
  CHART_PARENT[CHART_COUNT] = parent
  ROOT_CHART[root] = CHART_COUNT
}

# ---------------------------------------------------------------------------
# Writing the site
# ---------------------------------------------------------------------------

function write_site() {
  write_stylesheet()
  if (!CANCELLED) write_chart_pages()
  if (!CANCELLED && OPT["name index"]) write_name_index()
  if (!CANCELLED && OPT["surname index"]) write_surname_index()
  if (!CANCELLED && OPT["time line"]) write_time_line()
  if (!CANCELLED && OPT["gendex"]) write_gendex()
  if (!CANCELLED) write_site_map()
}

function open_file(name) {
  PAGE = OUT "/" name
  WRITTEN[++FILES_WRITTEN] = PAGE
  if (name ~ /\.html$/)
    PAGES_WRITTEN++
  printf "" > PAGE
}

function close_file() {
  close(PAGE)
}

# Takes back the files of a cancelled run.
function remove_written(   i) {
  if (PAGE != "")
    close(PAGE)
  for (i = 1; i <= FILES_WRITTEN; i++)
    rmfile(WRITTEN[i])
  FILES_WRITTEN = PAGES_WRITTEN = 0
}

function write_stylesheet(   size) {
  size = (OPT["font"] == "small") ? "small" : (OPT["font"] == "large") ? "large" : "medium"
  open_file("qelconv.css")
  print "body { font-family: Verdana, Arial, sans-serif; font-size: " size "; margin: 1em 2em; color: #222; background: #fdfcf7; }" > PAGE
  print "nav { margin-bottom: 1em; padding: 0.3em 0; border-bottom: 1px solid #bbb; }" > PAGE
  print "nav a { margin-right: 1em; }" > PAGE
  print "h1 { font-size: 1.5em; color: #234; }" > PAGE
  print "h2 { font-size: 1.2em; color: #345; margin-top: 1.5em; }" > PAGE
  print "a { color: #1a4f8b; }" > PAGE
  print "table.pedigree { border-collapse: separate; border-spacing: 0.5em 0.2em; }" > PAGE
  print "table.pedigree td { vertical-align: middle; padding: 0.3em 0.5em; min-width: 10em; }" > PAGE
  print "td.person { border: 1px solid #89a; border-left: 4px solid #4a7ab0; background: #fff; }" > PAGE
  print "td.principal { border-left-color: #b0574a; background: #fff7f2; }" > PAGE
  print "td.unknown { color: #aaa; }" > PAGE
  print ".name { font-weight: bold; }" > PAGE
  print ".fact, .years { font-size: 0.85em; color: #555; display: block; }" > PAGE
  print ".more { font-size: 0.85em; display: block; margin-top: 0.2em; }" > PAGE
  print "section.chart { margin-bottom: 2.5em; }" > PAGE
  print ".notes { max-width: 45em; }" > PAGE
  print ".index td, .index th { padding: 0.1em 1em 0.1em 0; text-align: left; }" > PAGE
  print ".pages a, .pages strong { margin-right: 0.6em; }" > PAGE
  print ".map p { margin: 0.15em 0; }" > PAGE
  print ".bar-row { display: flex; align-items: center; margin: 0.15em 0; white-space: nowrap; }" > PAGE
  print ".bar { flex: none; height: 0.9em; background: #4a7ab0; border-radius: 3px; margin-right: 0.5em; }" > PAGE
  print ".scale { color: #777; font-size: 0.85em; }" > PAGE
  print ".years-after { margin-left: 0.3em; }" > PAGE
  print "footer { margin-top: 2em; border-top: 1px solid #bbb; padding-top: 0.5em; font-size: 0.9em; }" > PAGE
  print "a.button { display: inline-block; padding: 0.3em 1em; background: #1a4f8b; color: #fff; border-radius: 4px; text-decoration: none; }" > PAGE
  close_file()
}

function page_head(title) {
  print "<!DOCTYPE html>" > PAGE
  print "<html lang=\"en\">" > PAGE
  print "<head>" > PAGE
  print "<meta charset=\"utf-8\">" > PAGE
  print "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">" > PAGE
  print "<title>" esc(title) "</title>" > PAGE
  print "<link rel=\"stylesheet\" href=\"qelconv.css\">" > PAGE
  print "</head>" > PAGE
  print "<body>" > PAGE
  print navigation_bar() > PAGE
  print "<h1>" esc(title) "</h1>" > PAGE
}

function navigation_bar(   nav) {
  nav = "<nav><a href=\"map.html\">Site map</a>"
  if (CHART_COUNT > 0)
    nav = nav "<a href=\"chart1.html\">Pedigree charts</a>"
  if (OPT["name index"])
    nav = nav "<a href=\"names1.html\">Names</a>"
  if (OPT["surname index"])
    nav = nav "<a href=\"surnames.html\">Surnames</a>"
  if (OPT["time line"])
    nav = nav "<a href=\"timeline.html\">Time line</a>"
  return nav "</nav>"
}

# The footnote and the button on every page.
function page_foot() {
  if (OPT["footnote"] != "" || OPT["button text"] != "") {
    print "<footer>" > PAGE
    if (OPT["footnote"] != "")
      print "<p class=\"footnote\">" esc(OPT["footnote"]) "</p>" > PAGE
    if (OPT["button text"] != "")
      print "<p><a class=\"button\" href=\"" esc(OPT["button url"] == "" ? "map.html" : OPT["button url"]) "\">" esc(OPT["button text"]) "</a></p>" > PAGE
    print "</footer>" > PAGE
  }
  print "</body>" > PAGE
  print "</html>" > PAGE
}

# Links to the other pages of a numbered series: the first and last
# pages and those near the current one (all of them when current is 0).
function page_list(prefix, count, current,   i, line, gap) {
  if (count < 2)
    return
  line = "<p class=\"pages\">Pages:"
  if (current > 1)
    line = line " <a href=\"" prefix (current - 1) ".html\">&larr; Previous</a>"
  gap = 0
  for (i = 1; i <= count; i++) {
    if (current > 0 && i > 2 && i < count - 1 && (i < current - 3 || i > current + 3)) {
      if (!gap)
        line = line " &hellip;"
      gap = 1
      continue
    }
    gap = 0
    line = line " " ((i == current) ? "<strong>" i "</strong>" : "<a href=\"" prefix i ".html\">" i "</a>")
  }
  if (current > 0 && current < count)
    line = line " <a href=\"" prefix (current + 1) ".html\">Next &rarr;</a>"
  print line "</p>" > PAGE
}

# ---------------------------------------------------------------------------
# Pedigree charts
# ---------------------------------------------------------------------------

function write_chart_pages(   page, c) {
  c = 1
  for (page = 1; page <= PAGE_COUNT; page++) {
    if (check_in(50 + int(30 * (page - 1) / PAGE_COUNT), "Writing pedigree charts"))
      return
    open_file("chart" page ".html")
    page_head("Pedigree charts, page " page " of " PAGE_COUNT)
    page_list("chart", PAGE_COUNT, page)
    for (; c <= CHART_COUNT && PAGE_OF[c] == page; c++)
      pedigree_chart(c)
    page_list("chart", PAGE_COUNT, page)
    page_foot()
    close_file()
  }
}

function pedigree_chart(c,   anc, known, last, rows, r, g, span, n, line, root, shown, kept, before) {
  root = CHART_ROOT[c]
  # Generations beyond the last known ancestor are left out.
  last = known[fill_ancestors(root, anc, known)]
  for (shown = 1; int(2 ^ shown) - 1 < last; shown++)
    ;
  print "<section class=\"chart\" id=\"c" c "\">" > PAGE
  print "<h2>" name_html(root) " " life_span(root) "</h2>" > PAGE
  if (CHART_PARENT[c] > 0)
    print "<p>Continued from <a href=\"" chart_href(CHART_PARENT[c], c) "\">the chart of " name_html(CHART_ROOT[CHART_PARENT[c]]) "</a>.</p>" > PAGE
  print "<table class=\"pedigree\">" > PAGE
  # The table has a row for every box of the last generation shown; an
  # unknown ancestor's box also covers the boxes of their ancestors, which
  # are left out, and rows where no box starts are dropped (the spans
  # count the rows kept: before[r] is the number kept above row r).
  rows = int(2 ^ (shown - 1))
  before[0] = 0
  for (r = 0; r < rows; r++) {
    kept[r] = 0
    for (g = 1; g <= shown && !kept[r]; g++) {
      span = int(2 ^ (shown - g))
      n = int(2 ^ (g - 1) + r / span)
      kept[r] = (r % span == 0) && (n == 1 || (int(n / 2) in anc))
    }
    before[r + 1] = before[r] + kept[r]
  }
  for (r = 0; r < rows; r++) {
    if (!kept[r])
      continue
    line = "<tr>"
    for (g = 1; g <= shown; g++) {
      span = int(2 ^ (shown - g))
      if (r % span == 0) {
        n = int(2 ^ (g - 1) + r / span)
        if (n == 1 || (int(n / 2) in anc))
          line = line person_box(c, n, anc, before[r + span] - before[r], shown - g + 1, g == OPT["generations"])
      }
    }
    print line "</tr>" > PAGE
  }
  print "</table>" > PAGE
  sibling_list(c, root)
  if (OPT["descendants"])
    descendant_chart(c, root)
  if (OPT["notes"])
    notes_section(root)
  print "</section>" > PAGE
}

# One box of the chart: Ahnentafel number n of chart c.
function person_box(c, n, anc, span, columns, last_generation,   id, td, href, scope, text, fam) {
  td = "<td" (span > 1 ? " rowspan=\"" span "\"" : "")
  if (!(n in anc))
    return td (columns > 1 ? " colspan=\"" columns "\"" : "") " class=\"unknown\">&nbsp;</td>"
  id = anc[n]
  href = person_link(id, c)
  text = td " class=\"person" (n == 1 ? " principal" : "") "\">"
  if (href != "")
    text = text "<a class=\"name\" href=\"" href "\">" name_html(id) "</a>"
  else
    text = text "<span class=\"name\">" name_html(id) "</span>"
  if (id in LIVING)
    return text "</td>"
  scope = (n == 1) ? "1" : "A"
  fam = marriage_family(n, anc)
  text = text facts(id, scope, fam)
  if (last_generation && (id in ROOT_CHART) && ROOT_CHART[id] != c)
    text = text "<a class=\"more\" href=\"" chart_href(ROOT_CHART[id], c) "\">Ancestors &rarr;</a>"
  return text "</td>"
}

# The marriage shown in box n: the principal ancestor's first marriage,
# otherwise the marriage of the parents, shown with the father (or with
# the mother when the father is unknown).
function marriage_family(n, anc,   fams) {
  if (n == 1) {
    split(SPOUSE_FAMILIES[anc[1]], fams, " ")
    return fams[1]
  }
  if (n % 2 == 0 || !((n - 1) in anc))
    return PARENT_FAMILY[anc[int(n / 2)]]
  return ""
}

# The facts the options choose for a scope: "1" the principal ancestor,
# "A" the other ancestors, "D" descendants; `fam` is the family whose
# marriage is shown.  A person shows up in several charts, so the text of
# each part is made once (FACTS_BORN, FACTS_LATER, FACTS_MARRIED,
# FACTS_SEALED).
function facts(id, scope, fam,   key, text) {
  key = id SUBSEP scope
  if (!(key in FACTS_BORN)) {
    FACTS_BORN[key] = SHOW[scope, "BIRT"] ? event_line(id, "BIRT", "b.") (((id, "BIRT") in HAS_EVENT) ? "" : event_line(id, "CHR", "chr.")) : ""
    text = ""
    if (SHOW[scope, "DEAT"])
      text = text event_line(id, "DEAT", "d.") event_line(id, "BURI", "bur.")
    if (SHOW[scope, "BAPL"])
      text = text event_line(id, "BAPL", "LDS bapt.")
    if (SHOW[scope, "ENDL"])
      text = text event_line(id, "ENDL", "LDS endow.")
    if (SHOW[scope, "SLGC"])
      text = text event_line(id, "SLGC", "LDS sealed to parents")
    FACTS_LATER[key] = text
  }
  if (fam == "")
    return FACTS_BORN[key] FACTS_LATER[key]
  key = fam SUBSEP scope
  if (!(key in FACTS_MARRIED)) {
    FACTS_MARRIED[key] = SHOW[scope, "MARR"] ? event_line(fam, "MARR", "m.") event_line(fam, "DIV", "div.") : ""
    FACTS_SEALED[key] = SHOW[scope, "SLGC"] ? event_line(fam, "SLGS", "LDS sealed to spouse") : ""
  }
  return FACTS_BORN[id, scope] FACTS_MARRIED[key] FACTS_LATER[id, scope] FACTS_SEALED[key]
}

function event_line(id, tag, label,   date, place, text) {
  if (!((id, tag) in HAS_EVENT))
    return ""
  date = EVENT_DATE[id, tag]
  place = EVENT_PLACE[id, tag]
  text = date
  if (place != "")
    text = (text == "") ? place : text ", " place
  if (text == "")
    text = "yes"
  return "<span class=\"fact\">" label " " esc(text) "</span>"
}

function sibling_list(c, root,   kids, n, i, line, count) {
  if (!(root in PARENT_FAMILY))
    return
  n = split(CHILD_LIST[PARENT_FAMILY[root]], kids, " ")
  line = ""
  for (i = 1; i <= n; i++)
    if (kids[i] != root) {
      line = line (count++ ? ", " : "") linked_name(kids[i], c) (kids[i] in LIVING ? "" : " " life_span(kids[i]))
    }
  if (count > 0)
    print "<p class=\"siblings\">Brothers and sisters: " line "</p>" > PAGE
}

# Descendants of the chart's person: their families and children, three
# generations down, each shown with the descendant facts.
function descendant_chart(c, root) {
  if (SPOUSE_FAMILIES[root] == "" || (root in LIVING))
    return
  DESCENDANTS_SHOWN = 0
  print "<div class=\"descendants\">" > PAGE
  print "<h3>Descendants</h3>" > PAGE
  descendant_list(c, root, 1)
  print "</div>" > PAGE
}

function descendant_list(c, id, depth,   fams, nf, f, fam, spouse, kids, nk, k, kid, line) {
  nf = split(SPOUSE_FAMILIES[id], fams, " ")
  print "<ul>" > PAGE
  for (f = 1; f <= nf; f++) {
    fam = fams[f]
    spouse = (HUSBAND[fam] == id) ? WIFE[fam] : HUSBAND[fam]
    line = "<li>Family" (spouse != "" ? " with " linked_name(spouse, c) : "")
    if (SHOW["D", "MARR"] && !(id in LIVING) && !(spouse in LIVING))
      line = line event_line(fam, "MARR", "m.") event_line(fam, "DIV", "div.")
    if (SHOW["D", "SLGC"])
      line = line event_line(fam, "SLGS", "LDS sealed to spouse")
    print line > PAGE
    nk = split(CHILD_LIST[fam], kids, " ")
    if (nk > 0) {
      print "<ul>" > PAGE
      for (k = 1; k <= nk; k++) {
        kid = kids[k]
        DESCENDANTS_SHOWN++
        line = "<li>" linked_name(kid, c)
        if (!(kid in LIVING))
          line = line " " life_span(kid) facts(kid, "D", "")
        print line > PAGE
        if (depth < 3 && SPOUSE_FAMILIES[kid] != "" && DESCENDANTS_SHOWN < 200)
          descendant_list(c, kid, depth + 1)
        print "</li>" > PAGE
      }
      print "</ul>" > PAGE
    }
    print "</li>" > PAGE
  }
  print "</ul>" > PAGE
}

function linked_name(id, c,   href) {
  href = person_link(id, c)
  if (href == "")
    return "<span class=\"name\">" name_html(id) "</span>"
  return "<a class=\"name\" href=\"" href "\">" name_html(id) "</a>"
}

# The notes of the chart's person, inline and from NOTE records, and the
# titles of the sources cited.
function notes_section(id,   text, refs, n, i, list) {
  if (id in LIVING)
    return
  text = NOTES[id]
  n = split(NOTE_REFS[id], refs, " ")
  for (i = 1; i <= n; i++)
    if (refs[i] in NOTE_TEXT)
      text = (text == "") ? NOTE_TEXT[refs[i]] : text "\n\n" NOTE_TEXT[refs[i]]
    else
      warn(person_label(id) " refers to a note " refs[i] " that does not exist")
  list = ""
  n = split(SOURCES[id], refs, " ")
  for (i = 1; i <= n; i++)
    if (refs[i] in SOURCE_TITLE)
      list = list "<li>" esc(SOURCE_TITLE[refs[i]]) "</li>"
  if (text == "" && list == "")
    return
  print "<div class=\"notes\">" > PAGE
  if (text != "") {
    print "<h3>Notes</h3>" > PAGE
    text = esc(text)
    gsub(/\n\n/, "</p><p>", text)
    gsub(/\n/, "<br>", text)
    print "<p>" text "</p>" > PAGE
  }
  if (list != "")
    print "<h3>Sources</h3><ul>" list "</ul>" > PAGE
  print "</div>" > PAGE
}

# ---------------------------------------------------------------------------
# Indexes
# ---------------------------------------------------------------------------

# Everyone who is not private, sorted by surname, given name and birth
# year: SORTED[1..SORTED_COUNT].
function sort_people(   i, id, keys, key, n) {
  if (SORTED_COUNT != "")
    return
  for (i = 1; i <= PERSON_COUNT; i++) {
    if (i % 1024 == 0 && check_in(80, "Sorting names"))
      return
    id = PERSON[i]
    if (id in LIVING || !(id in HOME_CHART))
      continue
    keys[tolower(SURNAME[id]) SUBSEP tolower(GIVEN[id]) SUBSEP sprintf("%05d", birth_year(id)) SUBSEP i] = id
  }
  SORTTYPE = 1
  n = 0
  for (key in keys)
    SORTED[++n] = keys[key]
  SORTED_COUNT = n
}

function write_name_index(   pages, page, i, id, size, first) {
  sort_people()
  size = OPT["page size"]
  pages = int((SORTED_COUNT + size - 1) / size)
  if (pages < 1)
    pages = 1
  for (page = 1; page <= pages; page++) {
    if (check_in(80 + int(8 * page / pages), "Writing the name index"))
      return
    open_file("names" page ".html")
    page_head("Name index, page " page " of " pages)
    page_list("names", pages, page)
    print "<table class=\"index\">" > PAGE
    print "<tr><th>Name</th><th>Born</th><th>Died</th></tr>" > PAGE
    for (i = (page - 1) * size + 1; i <= page * size && i <= SORTED_COUNT; i++) {
      id = SORTED[i]
      if (!(SURNAME[id] in NAME_PAGE))
        NAME_PAGE[SURNAME[id]] = page
      print "<tr><td><a href=\"" person_link(id, "") "\">" index_name(id) "</a></td><td>" \
            esc(EVENT_DATE[id, "BIRT"]) "</td><td>" esc(EVENT_DATE[id, "DEAT"]) "</td></tr>" > PAGE
    }
    if (SORTED_COUNT == 0)
      print "<tr><td colspan=\"3\">No names.</td></tr>" > PAGE
    print "</table>" > PAGE
    page_list("names", pages, page)
    page_foot()
    close_file()
  }
}

function index_name(id) {
  if (SURNAME[id] == "")
    return esc(GIVEN[id] == "" ? "(no name)" : GIVEN[id])
  return esc(SURNAME[id] (GIVEN[id] != "" ? ", " GIVEN[id] : ""))
}

function write_surname_index(   i, id, name, count, first, order, key, n) {
  sort_people()
  if (check_in(88, "Writing the surname index"))
    return
  for (i = 1; i <= SORTED_COUNT; i++) {
    id = SORTED[i]
    name = SURNAME[id]
    if (!(name in count)) {
      first[name] = id
      order[++n] = name
    }
    count[name]++
  }
  open_file("surnames.html")
  page_head("Surname index")
  print "<table class=\"index\">" > PAGE
  print "<tr><th>Surname</th><th>People</th></tr>" > PAGE
  for (i = 1; i <= n; i++) {
    name = order[i]
    key = OPT["name index"] ? "names" NAME_PAGE[name] ".html" : person_link(first[name], "")
    print "<tr><td><a href=\"" key "\">" esc(name == "" ? "(no surname)" : name) "</a></td><td>" count[name] "</td></tr>" > PAGE
  }
  print "</table>" > PAGE
  page_foot()
  close_file()
}

# Everyone with a known birth year, by decade.
function write_time_line(   i, id, year, keys, key, decade, last, n) {
  if (check_in(90, "Writing the time line"))
    return
  for (i = 1; i <= PERSON_COUNT; i++) {
    if (i % 1024 == 0 && check_in(90, "Writing the time line"))
      return
    id = PERSON[i]
    if (id in LIVING || !(id in HOME_CHART))
      continue
    year = birth_year(id)
    if (year == "")
      continue
    keys[sprintf("%05d", year) SUBSEP tolower(SURNAME[id]) SUBSEP tolower(GIVEN[id]) SUBSEP i] = id
  }
  open_file("timeline.html")
  page_head("Time line")
  SORTTYPE = 1
  last = ""
  n = 0
  for (key in keys) {
    if (++n % 1024 == 0 && check_in(92, "Writing the time line"))
      return
    id = keys[key]
    year = birth_year(id)
    decade = year - year % 10
    if (decade != last) {
      if (last != "")
        print "</ul>" > PAGE
      print "<h2 id=\"d" decade "\">" decade "s</h2>" > PAGE
      print "<ul>" > PAGE
      last = decade
    }
    print "<li>" year " <a href=\"" person_link(id, "") "\">" name_html(id) "</a> " life_span(id) "</li>" > PAGE
  }
  if (last != "")
    print "</ul>" > PAGE
  if (n == 0)
    print "<p>No birth dates are known.</p>" > PAGE
  page_foot()
  close_file()
}

# GENDEX: one line per person, "page|SURNAME|Given /Surname/|birth date|
# birth place|death date|death place|".
function write_gendex(   i, id) {
  sort_people()
  if (check_in(94, "Writing GENDEX.txt"))
    return
  open_file("GENDEX.txt")
  for (i = 1; i <= SORTED_COUNT; i++) {
    if (i % 1024 == 0 && check_in(94, "Writing GENDEX.txt"))
      return
    id = SORTED[i]
    print person_link(id, "") "|" gendex_field(SURNAME[id]) "|" gendex_field(GIVEN[id] " /" SURNAME[id] "/" (NAME_SUFFIX[id] != "" ? " " NAME_SUFFIX[id] : "")) "|" \
          gendex_field(EVENT_DATE[id, "BIRT"]) "|" gendex_field(EVENT_PLACE[id, "BIRT"]) "|" \
          gendex_field(EVENT_DATE[id, "DEAT"]) "|" gendex_field(EVENT_PLACE[id, "DEAT"]) "|" > PAGE
  }
  close_file()
}

function gendex_field(text) {
  if (text ~ /[|\n]|^ /) {
    gsub(/[|\n]/, " ", text)
    sub(/^ +/, "", text)
  }
  return text
}

# ---------------------------------------------------------------------------
# The site map
# ---------------------------------------------------------------------------

# The site map: the principal ancestor's line, every ancestor once, as an
# indented list of names or as bars drawn to scale over the years each
# lived; then every chart page and the indexes.  The line is walked with a
# stack of its own: a long line is deeper than any call stack.
function write_site_map(   count) {
  if (check_in(96, "Writing the site map"))
    return
  open_file("map.html")
  page_head(CHART_COUNT > 0 ? "Site map: the ancestors of " display_name(ROOT) : "Site map")
  count = collect_line(ROOT, 2000)
  print "<div class=\"map\">" > PAGE
  if (count == 0)
    print "<p>The GEDCOM file holds no individuals.</p>" > PAGE
  else if (OPT["map"] == "bars")
    map_bars(count)
  else
    map_names(count)
  if (MAP_MORE)
    print "<p>&hellip; and more ancestors in the pedigree charts.</p>" > PAGE
  print "</div>" > PAGE
  if (PAGE_COUNT > 0) {
    print "<h2>All pedigree chart pages</h2>" > PAGE
    page_list("chart", PAGE_COUNT, 0)
    if (PAGE_COUNT == 1)
      print "<p class=\"pages\"><a href=\"chart1.html\">1</a></p>" > PAGE
  }
  print "<h2>Indexes</h2>" > PAGE
  print "<ul>" > PAGE
  if (OPT["name index"]) print "<li><a href=\"names1.html\">Name index</a></li>" > PAGE
  if (OPT["surname index"]) print "<li><a href=\"surnames.html\">Surname index</a></li>" > PAGE
  if (OPT["time line"]) print "<li><a href=\"timeline.html\">Time line</a></li>" > PAGE
  if (OPT["gendex"]) print "<li><a href=\"GENDEX.txt\">GENDEX index file</a></li>" > PAGE
  print "<li>" PERSON_COUNT + 0 " individuals, " FAMILY_COUNT + 0 " families</li>" > PAGE
  print "</ul>" > PAGE
  page_foot()
  close_file()
}

# The principal ancestor's line in the order a pedigree is read (each
# person, then the father's line, then the mother's), at most `limit`
# people: MAP_PERSON[i], MAP_DEPTH[i], and for the bars MAP_FROM[i] and
# MAP_TO[i], the years lived, estimated where the file has no date (a
# parent born 30 years before the child, a life of 60 years).
function collect_line(root, limit,   stack, depth, top, count, id, seen, child_year, b, d, f, m) {
  MAP_MORE = 0
  if (root == "")
    return 0
  top = 1
  stack[1] = root
  depth[1] = 0
  child_year[1] = ""
  count = 0
  while (top > 0) {
    id = stack[top]
    MAP_DEPTH[count + 1] = depth[top]
    # A private person's bar must not tell their years either.
    b = (id in LIVING) ? "" : birth_year(id)
    if (b == "")
      b = (child_year[top] == "") ? (death_year(id) == "" ? 1900 : death_year(id) - 60) : child_year[top] - 30
    top--
    if (id in seen)
      continue
    if (count == limit) {
      MAP_MORE = 1
      break
    }
    seen[id] = 1
    MAP_PERSON[++count] = id
    d = (id in LIVING) ? "" : death_year(id)
    MAP_FROM[count] = b
    MAP_TO[count] = (d == "" || d < b) ? b + 60 : d
    f = father_of(id)
    m = mother_of(id)
    if (m != "") {
      stack[++top] = m
      depth[top] = MAP_DEPTH[count] + 1
      child_year[top] = b
    }
    if (f != "") {
      stack[++top] = f
      depth[top] = MAP_DEPTH[count] + 1
      child_year[top] = b
    }
  }
  return count
}

function map_names(count,   i, id) {
  for (i = 1; i <= count; i++) {
    id = MAP_PERSON[i]
    print "<p style=\"margin-left: " MAP_DEPTH[i] * 1.5 "em\">" map_link(id) " " life_span(id) "</p>" > PAGE
  }
}

# Bars on one time scale: the left edge at the birth, the length the life.
function map_bars(count,   i, first, last, span, left, width) {
  first = MAP_FROM[1]
  last = MAP_TO[1]
  for (i = 2; i <= count; i++) {
    if (MAP_FROM[i] < first) first = MAP_FROM[i]
    if (MAP_TO[i] > last) last = MAP_TO[i]
  }
  first -= first % 10
  span = last - first
  if (span < 60)
    span = 60
  print "<p class=\"scale\">" first " &ndash; " first + span "</p>" > PAGE
  for (i = 1; i <= count; i++) {
    left = int(60 * (MAP_FROM[i] - first) / span)
    width = int(60 * (MAP_TO[i] - MAP_FROM[i]) / span)
    if (width < 1)
      width = 1
    print "<div class=\"bar-row\"><div class=\"bar\" style=\"margin-left: " left "%; width: " width "%\"></div>" \
          map_link(MAP_PERSON[i]) years_after(MAP_PERSON[i]) "</div>" > PAGE
  }
}

function years_after(id,   span) {
  span = life_span(id)
  return (span == "") ? "" : "<span class=\"years-after\">" span "</span>"
}

function map_link(id,   href) {
  href = person_link(id, "")
  if (href == "")
    return "<span class=\"name\">" name_html(id) "</span>"
  return "<a class=\"name\" href=\"" href "\">" name_html(id) "</a>"
}
