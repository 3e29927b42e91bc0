# Writes a synthetic GEDCOM 5.5.1 file for the converter's benchmark:
#   awk -v people=50000 -f gedcom_gen.awk > big.ged      (any AWK will do)
# Couples of each generation have two to five children, who marry each
# other or people from outside; births, marriages, deaths, places, notes
# with CONT/CONC lines, RINs and accented names are spread over the file.
# The same count always gives the same file.

BEGIN {
  if (people == "") people = 50000
  srand(7)
  split("Anna Maria Eva Sofie Ingrid Kristina Élise Zoë Märta Britta Karin Hélène Åsa Greta", FEMALE, " ")
  split("Johan Erik Lars Per Nils Anders Olof Jöran Sven Björn Søren André Hans Karl", MALE, " ")
  split("Andersson Berg Dahl Ek Fors Holm Lund Nyström Sjöberg Ström Wall Åberg Öhman Lindqvist Müller Núñez", SURNAMES, " ")
  split("Löderup|Ystad|Malmö|Lund|Rønne|Göteborg|Uppsala|Växjö|Kalmar|Visby", PLACES, "|")
  split("JAN FEB MAR APR MAY JUN JUL AUG SEP OCT NOV DEC", MONTHS, " ")
  print "0 HEAD"
  print "1 SOUR QELCONV_BENCH"
  print "1 GEDC"
  print "2 VERS 5.5.1"
  print "2 FORM LINEAGE-LINKED"
  print "1 CHAR UTF-8"
  count = 0
  families = 0
  # Founders: 200 couples born around 1700.
  generation_size = 0
  for (i = 1; i <= 200 && count < people; i++)
    couple(new_person("M", 1700), new_person("F", 1702))
  while (count < people) {
    start = 1
    n = 0
    for (f = 1; f <= families_in_generation; f++) {
      fam = generation_family[f]
      kids = 2 + int(rand() * 4)
      for (k = 1; k <= kids && count < people; k++) {
        child = new_person(rand() < 0.5 ? "M" : "F", family_year[fam] + 1 + 2 * k)
        famc[child] = fam
        children[fam] = children[fam] " " child
        pool[++n] = child
      }
    }
    families_in_generation = 0
    # Marry the children: in pairs when their sexes allow, else to someone
    # from outside.
    for (i = 1; i <= n && count < people; i++) {
      if (rand() < 0.15) continue
      p = pool[i]
      if (sex[p] == "M")
        couple(p, new_person("F", year[p] + 1))
      else
        couple(new_person("M", year[p] - 2), p)
    }
    if (families_in_generation == 0)
      break
  }
  for (p = 1; p <= count; p++)
    write_person(p)
  for (f = 1; f <= families; f++)
    write_family(f)
  print "0 TRLR"
}

function new_person(s, y,   p) {
  p = ++count
  sex[p] = s
  year[p] = y
  given[p] = (s == "M") ? MALE[1 + int(rand() * 14)] : FEMALE[1 + int(rand() * 14)]
  surname[p] = SURNAMES[1 + int(rand() * 16)]
  return p
}

function couple(h, w,   f) {
  f = ++families
  husband[f] = h
  wife[f] = w
  family_year[f] = year[w] + 20
  fams[h] = fams[h] " " f
  fams[w] = fams[w] " " f
  generation_family[++families_in_generation] = f
}

function date(y) {
  return (1 + int(rand() * 28)) " " MONTHS[1 + int(rand() * 12)] " " y
}

function write_person(p,   list, n, i) {
  print "0 @I" p "@ INDI"
  print "1 NAME " given[p] " /" surname[p] "/"
  print "1 SEX " sex[p]
  print "1 BIRT"
  print "2 DATE " date(year[p])
  print "2 PLAC " PLACES[1 + int(rand() * 10)] ", Sweden"
  if (year[p] < 1930 || rand() < 0.3) {
    print "1 DEAT"
    print "2 DATE " date(year[p] + 40 + int(rand() * 50))
    print "2 PLAC " PLACES[1 + int(rand() * 10)]
  }
  if (p % 7 == 0) {
    print "1 NOTE " given[p] " " surname[p] " lived in the parish all " (sex[p] == "M" ? "his" : "her") " life and is"
    print "2 CONC  named in the household examination rolls."
    print "2 CONT A second line of the note."
  }
  print "1 RIN " p
  if (p in famc)
    print "1 FAMC @F" famc[p] "@"
  n = split(fams[p], list, " ")
  for (i = 1; i <= n; i++)
    print "1 FAMS @F" list[i] "@"
}

function write_family(f,   list, n, i) {
  print "0 @F" f "@ FAM"
  print "1 HUSB @I" husband[f] "@"
  print "1 WIFE @I" wife[f] "@"
  print "1 MARR"
  print "2 DATE " date(family_year[f])
  print "2 PLAC " PLACES[1 + int(rand() * 10)]
  n = split(children[f], list, " ")
  for (i = 1; i <= n; i++)
    print "1 CHIL @I" list[i] "@"
}
