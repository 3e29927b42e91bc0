# dropkiln: removes the FrameMaker plug-in Kadro from the FrameMaker
# installation above the folder it is started in.
#
# Started from inside the plug-in folder (which lies directly under the
# FrameMaker folder), it takes the plug-in's registration out of
# FrameMaker's maker.ini, deletes the plug-in's "bin" and "templates"
# folders, and leaves a clean-up script that deletes the program itself and
# the plug-in folder.  Every path ends in leave(), so the exit status is
# always 1.
#
# The same program serves Windows and POSIX systems.  Which one it runs on
# is read from the form of the current directory: a POSIX path begins with
# "/", a Windows one with a drive letter or "\\".  The platform decides the
# path separator, the console device, the scratch folder and the shell
# commands of the clean-up; every text of the dialogue is the same.

BEGIN { main() }

function main(   plugin_folder, frame_folder, settings_file, bin_folder, templates_folder) {
  plugin_folder = getcwd()
  choose_platform(plugin_folder)

  print "======================================================="
  print ""
  print "       Kadro 7.0 Uninstaller Version 1.3  9/11"
  print ""
  print "-------------------------------------------------------"
  print ""
  print ""
  print " -- Be SURE to QUIT FrameMaker --"
  print ""
  print "This uninstaller will remove your Kadro installation"
  print "located in: "
  print ""
  print "     " plugin_folder SEP
  print ""
  print "(If this is incorrect, relocate dropkiln.exe to the kadro"
  print "folder of the FrameMaker installation where Kadro is located.)"
  print ""

  prompt("Do you wish to continue? (yN) ")
  if (refused(read_answer())) {
    print ""
    print "Kadro not removed."
    leave()
  }

  print ""
  prompt("Validating removal location...")
  if (filemode(plugin_folder) == "") {
    print ""
    print ""
    print "Can't find the main Kadro folder under " plugin_folder SEP
    print "Be sure to start this uninstaller from within the Kadro folder  "
    print "under the main FrameMaker installation location. You can move this  "
    print "uninstaller to that location if needed."
    leave()
  }
  print "okay."

  print ""
  print "----------------------------------------------------------"
  print ""
  print "Ready to remove " plugin_folder
  print "or press Enter to exit the uninstaller."
  print ""
  print "IMPORTANT NOTE: ALL files and folders in the kadro folder will be "
  print "removed, including files not part of the Kadro distribution that"
  print "you may have stored there..."
  print ""

  prompt("   Press Y to remove, Enter or N to exit: ")
  if (refused(read_answer())) {
    print ""
    print "Kadro not removed."
    leave()
  }

  chdir("..")
  frame_folder = getcwd()
  settings_file = join(frame_folder, "maker.ini")
  print ""
  prompt("Removing Kadro API registration from " settings_file "...")

  if (filemode(settings_file) != "") {
    print ""
    if (!read_settings(settings_file))
      cannot_update(settings_file)
    write_settings(settings_file)
  } else {
    print ""
    print ""
    print "This does not appear to be a valid FrameMaker installation."
    print settings_file " was not found."
    print ""
    print "If there IS a valid FrameMaker installation at " frame_folder SEP ","
    print "perform the Kadro removal manually, by reversing the steps"
    print "in Appendix A of the Kadro User's Guide."
    print ""
    print "Kadro not removed."
    leave()
  }

  print "   "
  bin_folder = join(plugin_folder, "bin")
  chdir(bin_folder)
  if (filemode(bin_folder) != "") {
    print "Deleting all in " bin_folder
    rmfile(join(bin_folder, "kadrolist.exe"))
    rmfile(join(bin_folder, "kadro.dll"))
    # A folder that is some process's current directory cannot be removed
    # on Windows, and this process has just gone into it.
    chdir(frame_folder)
    rmdir(bin_folder)
  } else {
    print "no " bin_folder " folder found, skipping..."
  }

  templates_folder = join(plugin_folder, "templates")
  chdir(templates_folder)
  if (filemode(templates_folder) != "") {
    print "Deleting all in " templates_folder
    system(delete_documents_command(templates_folder))
    chdir(frame_folder)
    rmdir(templates_folder)
  } else {
    print "no " templates_folder " folder found, skipping..."
  }

  print ""
  print "Kadro removed, doing file clean up then exiting..."
  clean_up(plugin_folder)

  print ""
  print "(If any files or folders remain in 'kadro' remove them by hand.)"
  print ""
  leave()
  exit 0
}

# Sets the platform's globals: SEP (path separator), CONSOLE (the keyboard
# device), POSIX (1 or 0), PROGRAM_FILE (this program's file name) and
# SCRATCH (the folder that receives the clean-up script, without a
# trailing separator).
function choose_platform(folder) {
  # A current folder that has been deleted has no name; Windows always
  # names its command interpreter in the environment.
  if (folder == "")
    POSIX = !("COMSPEC" in ENVIRON) && !("ComSpec" in ENVIRON) && !("Comspec" in ENVIRON)
  else
    POSIX = substr(folder, 1, 1) == "/"
  if (POSIX) {
    SEP = "/"
    CONSOLE = "/dev/tty"
    PROGRAM_FILE = "dropkiln"
    # The runtime's own order for its temporary directory.
    if (ENVIRON["TMP"] != "") SCRATCH = ENVIRON["TMP"]
    else if (ENVIRON["TMPDIR"] != "") SCRATCH = ENVIRON["TMPDIR"]
    else SCRATCH = "/tmp"
    while (length(SCRATCH) > 1 && substr(SCRATCH, length(SCRATCH)) == "/")
      SCRATCH = substr(SCRATCH, 1, length(SCRATCH) - 1)
    # The program changes folders before it gets there.
    if (substr(SCRATCH, 1, 1) != "/") SCRATCH = folder "/" SCRATCH
  } else {
    SEP = "\\"
    CONSOLE = "CON"
    PROGRAM_FILE = "dropkiln.exe"
    SCRATCH = "c:\\windows\\temp"
  }
}

function join(folder, name) {
  if (substr(folder, length(folder)) == SEP) return folder name
  return folder SEP name
}

# A question is on the screen before its answer is read, wherever standard
# output goes.
function prompt(text) {
  printf "%s", text
  fflush()
}

# One line typed on the console.  The answer is cleared first: a read that
# fails leaves its target alone, and an earlier "y" must not answer a later
# question.  A console that cannot be read therefore answers with an empty
# line, which refuses.
function read_answer(   answer) {
  answer = ""
  getline answer < CONSOLE
  return answer
}

# Only a yes goes on: whatever does not begin with "y" or "Y" ("no",
# "nope", an empty line) stops before anything is removed.
function refused(answer) {
  return substr(answer, 1, 1) != "y" && substr(answer, 1, 1) != "Y"
}

function leave() {
  print ""
  prompt("Press ENTER to exit...")
  read_answer()
  exit 1
}

# Reads the settings file into SETTINGS[1..SETTINGS_COUNT] without the
# lines that register the plug-in's DLL.  Returns 0 when the file cannot be
# read at all: writing back what was read would then empty it.
function read_settings(file,   line, status) {
  SETTINGS_COUNT = 0
  SETTINGS_FOUND = "no"
  print ""
  print "Reading " file
  print ""
  while ((status = (getline line < file)) > 0) {
    SETTINGS[++SETTINGS_COUNT] = line
    # Windows file names are the same in any case: KADRO.DLL registers it too.
    if (tolower(line) ~ /kadro.dll/) {
      SETTINGS_COUNT--
      SETTINGS_FOUND = "yes"
    }
  }
  if (status < 0 && SETTINGS_COUNT == 0 && SETTINGS_FOUND == "no")
    return 0
  if (SETTINGS_FOUND == "no") {
    print ""
    print "No Kadro registration found in " file
    print "Perhaps Kadro has already been removed..."
    print ""
  }
  close(file)
  print ""
  return 1
}

# Replaces the settings file by the lines kept.  The file is closed at once
# so that it is complete on disk before the dialogue goes on, and it is
# created even when no line is left.  Windows refuses to delete a read-only
# file, and a file that cannot be deleted is not touched.
function write_settings(file,   i) {
  if (POSIX) {
    replace_settings(file)
    return
  }
  if (!rmfile(file))
    cannot_update(file)
  printf "" > file
  for (i = 1; i <= SETTINGS_COUNT; i++)
    print SETTINGS[i] > file
  close(file)
}

# The POSIX replacement.  The new text goes into a file beside the real one
# (a symbolic link is followed: the link stays, its target gets the text)
# that is a copy of it first, so that it has its owner and mode; only once
# the new text is complete does it take the real file's place, in one step.
# A read-only file is refused as on Windows, and so is a file whose owner
# or mode the copy cannot keep.
function replace_settings(file,   real, note, fresh, quoted_real, quoted_fresh, i, old_status, new_status) {
  # The real name comes back through a file beside the settings (a command
  # pipe would need the scratch folder, which may not exist yet).
  real = ""
  note = file ".dropkiln." PID
  if (system("readlink -f -- " shell_quote(file) " > " shell_quote(note) " 2>/dev/null") == 0)
    getline real < note
  close(note)
  rmfile(note)
  if (real == "" || substr(filemode(real), 3, 1) != "w")
    cannot_update(file)
  fresh = real ".dropkiln." PID
  quoted_real = shell_quote(real)
  quoted_fresh = shell_quote(fresh)
  rmfile(fresh)
  if (system("cp -p -- " quoted_real " " quoted_fresh " 2>/dev/null") != 0 ||
      !stat(real, old_status) || !stat(fresh, new_status) ||
      old_status["UID"] != new_status["UID"] || old_status["GID"] != new_status["GID"] ||
      old_status["MODE"] != new_status["MODE"])
    settings_not_replaced(file, fresh)
  printf "" > fresh
  for (i = 1; i <= SETTINGS_COUNT; i++)
    print SETTINGS[i] > fresh
  close(fresh)
  # What did not arrive whole (a full disk, a failed write) is not put in
  # the old file's place.
  if (!holds_settings(fresh) ||
      system("mv -f -- " quoted_fresh " " quoted_real " 2>/dev/null") != 0)
    settings_not_replaced(file, fresh)
}

# Whether file holds exactly the lines kept.
function holds_settings(file,   line, count, status, same) {
  same = 1
  count = 0
  while ((status = (getline line < file)) > 0)
    if (++count > SETTINGS_COUNT || line != SETTINGS[count])
      same = 0
  close(file)
  return same && status == 0 && count == SETTINGS_COUNT
}

function settings_not_replaced(file, fresh) {
  rmfile(fresh)
  cannot_update(file)
}

function cannot_update(file) {
  print file " apparently can't be updated."
  print "Complete the uninstall process by reversing the manual installation "
  print "steps given in Appendix A of the Kadro 7 User's Guide."
  print "Kadro uninstall not completed."
  leave()
}

# The command that deletes the FrameMaker documents of a folder.
function delete_documents_command(folder) {
  if (POSIX) return "rm -f " shell_quote(folder) "/*.fm"
  return "del \"" folder "\\*.fm\""
}

# Single quotes keep every byte of a POSIX path literal; a quote inside the
# path is closed, escaped and reopened.
function shell_quote(text,   quoted, at) {
  quoted = "'"
  while ((at = index(text, "'")) > 0) {
    quoted = quoted substr(text, 1, at - 1) "'\\''"
    text = substr(text, at + 1)
  }
  return quoted text "'"
}

# The clean-up script deletes this program's file and the plug-in folder
# after the removals (a running program cannot delete its own file on
# Windows).  Paths are quoted: FrameMaker usually lives under a folder
# with blanks in its name.
function clean_up(plugin_folder,   script, first, second, scratch, private) {
  if (filemode(SCRATCH) != "") {
    chdir(SCRATCH)
  } else {
    mkdir(SCRATCH)
    chdir(SCRATCH)
  }
  if (!POSIX) {
    script = "rmkadro.bat"
    first = "del \"" join(plugin_folder, PROGRAM_FILE) "\""
    second = "rmdir \"" plugin_folder "\""
    if (filemode(script) != "") rmfile(script)
    print first > script
    print second > script
    close(script)
    system(script)
    return
  }
  # The scratch folder is shared with other users: a script under a fixed
  # name there could be replaced between writing and running it.  It goes
  # into a folder that only this user can enter, made fresh for this run.
  script = "rmkadro.sh"
  first = "rm -f " shell_quote(join(plugin_folder, PROGRAM_FILE))
  second = "rmdir " shell_quote(plugin_folder)
  # By its own name: a relative scratch name may lead through the plug-in
  # folder, which the script removes.
  scratch = getcwd()
  private = join(scratch, "rmkadro." PID)
  if (system("umask 077 && mkdir " shell_quote(private)) != 0)
    return
  chdir(private)
  print first > script
  print second > script
  close(script)
  system("/bin/sh " script)
  rmfile(script)
  chdir(scratch)
  rmdir(private)
}
