#!/usr/bin/env bash
# Smoke test of the portable copy, driven by xdotool under the X server CTest
# gives it. The real tasklore program is put into a program folder; its
# USB setup (run by a child test of the real-engine test program on the same
# code) copies it with its data onto a folder standing in for a stick. Then:
#   - the program in the program folder (not portable: its data live in the
#     XDG data home) shows "USB Setup zusammenstellen" on its "Info" page: a
#     click there opens the dialog (this proves the click position);
#   - the copy, started from the stick with an empty XDG data home, runs
#     portable: the same click opens nothing, it reads and writes the
#     settings file in "Data" beside it, and leaves the XDG data home alone.
# Arguments: the tasklore program, the real-engine test program.
set -u
. "$(dirname "${BASH_SOURCE[0]}")/smoke_lib.sh"
program="$1"
tests="$2"
smoke_home
folder="$home/programm"
stick="$home/stick"
mkdir -p "$folder" "$stick"
cp "$program" "$folder/tasklore"
cp "$(dirname "$program")/tasklore.rav" "$folder/tasklore.rav"
write_placement "$data/tasklore.ini"

# The positions, from the same window built by the test program on a copy of
# the settings.
read_positions env TASKLORE_PORTABLE_LAYOUT=1 "$tests" --gtest_filter=PortableChild.PrintsTheInfoPagePositions
read -r tasks_x tasks_y <<< "$(position PORTABLE aufgaben)"
read -r info_x info_y <<< "$(position PORTABLE info)"
read -r usb_x usb_y <<< "$(position PORTABLE usb)"
read -r end_x end_y <<< "$(position PORTABLE beenden)"
read -r about_x about_y <<< "$(position PORTABLE about)"
[ -n "${tasks_x:-}" ] && [ -n "${info_x:-}" ] && [ -n "${usb_x:-}" ] && [ -n "${end_x:-}" ] && [ -n "${about_x:-}" ] ||
  { echo "no positions"; echo "$positions"; exit 1; }

# The copy onto the stick.
TASKLORE_PORTABLE_PROGRAM="$folder" TASKLORE_PORTABLE_STICK="$stick" "$tests" \
  --gtest_filter=PortableChild.CopiesTheProgramOntoAStick || { echo "the USB setup failed"; exit 1; }
target="$stick/pelk.tasklore"
[ -x "$target/tasklore" ] || { echo "no program on the stick"; exit 1; }
[ -f "$target/Data/tasklore.qv1" ] || { echo "no task table on the stick"; exit 1; }
# The copy starts with the same placement, and nothing else in its settings.
write_placement "$target/Data/tasklore.ini"

# Whether a dialog named $1 shows within $2 seconds ($patience by default);
# sets dialog.
shown() {
  dialog="$(wait_window "$1" "${2:-$patience}")"
  [ -n "$dialog" ]
}

# Closes the dialog with Escape and checks that it went.
close_dialog() {
  press "$dialog" Escape
  window_gone "$1" || fail "the dialog \"$1\" did not close"
  sleep 0.2
}

# Back to the first page, "Beenden", and the program's end with 0.
leave() {
  click "$tasks_x" "$tasks_y"
  finish "$1"
}

# The installed program: the button is there and opens the dialog.
start "$folder/tasklore" "installed program"
click "$info_x" "$info_y"
click_until "$usb_x" "$usb_y" "installed program: the USB button opened no dialog" window_up "USB Setup zusammenstellen"
close_dialog "USB Setup zusammenstellen"
leave "installed program"

# The copy on the stick: portable.
export XDG_DATA_HOME="$home/empty"
mkdir -p "$XDG_DATA_HOME"
start "$target/tasklore" "portable copy"
# The "Info" page is up: its "Über..." answers.
click "$info_x" "$info_y"
click_until "$about_x" "$about_y" "portable copy: the \"Info\" page was not shown" window_up "Über...."
close_dialog "Über...."
click "$usb_x" "$usb_y"
# No dialog within two seconds: the "Über..." check below shows that the
# page was still up and the clicks were answered.
shown "USB Setup zusammenstellen" 2 && fail "portable copy: the USB button is shown"
click_until "$about_x" "$about_y" "portable copy: the \"Info\" page was not shown" window_up "Über...."
close_dialog "Über...."
leave "portable copy"
[ -z "$(ls -A "$XDG_DATA_HOME")" ] || { echo "portable copy wrote into the XDG data home:"; ls -R "$XDG_DATA_HOME"; exit 1; }
# At its end the program writes the column widths into its settings file.
grep -q '^\[Spalten\]' "$target/Data/tasklore.ini" ||
  { echo "portable copy did not use Data/tasklore.ini:"; cat "$target/Data/tasklore.ini"; exit 1; }
echo "tasklore portable smoke test passed"
