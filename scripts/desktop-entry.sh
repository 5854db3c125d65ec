# Desktop entries for scripts/zolvik, sourced by it (and by the tests of these functions).

# $1 as one argument of an Exec key: quoted, with ", `, $ and \ escaped, then backslashes doubled for
# the key's string type and % doubled so it is no field code. Fails for a line break or tab.
desktop_exec_argument() {
  local text="$1"
  case "$text" in
    *$'\n'* | *$'\r'* | *$'\t'*) echo "zolvik: a desktop entry cannot hold the path $text" >&2; return 1 ;;
  esac
  text="${text//\\/\\\\}"
  text="${text//\"/\\\"}"
  text="${text//\`/\\\`}"
  text="${text//\$/\\\$}"
  text="\"$text\""
  text="${text//\\/\\\\}"
  text="${text//%/%%}"
  printf '%s' "$text"
}

# Writes the entry $1 (a file name such as zolvik.desktop) into the user's applications folder with
# the Exec line $2, and makes it the handler of zolvik links.
register_link_handler_entry() {
  local name="$1" exec="$2" icon="${3:-}"
  local apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  mkdir -p "$apps"
  {
    echo "[Desktop Entry]"
    echo "Type=Application"
    echo "Name=Zolvik"
    echo "Comment=Record the screen with the microphone"
    [ -n "$icon" ] && echo "Icon=$icon"
    echo "Exec=$exec"
    echo "Terminal=false"
    echo "Categories=AudioVideo;Recorder;"
    echo "MimeType=x-scheme-handler/zolvik;"
  } >"$apps/$name.partial"
  mv -f "$apps/$name.partial" "$apps/$name"
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$apps" 2>/dev/null || true
  fi
  if ! command -v xdg-mime >/dev/null || ! xdg-mime default "$name" x-scheme-handler/zolvik; then
    echo "zolvik: could not register $name as the handler of zolvik links" >&2
    return 1
  fi
}

# The desktop entry that handles zolvik links now, or nothing.
link_handler_now() {
  command -v xdg-mime >/dev/null || return 0
  xdg-mime query default x-scheme-handler/zolvik 2>/dev/null || true
}

# Takes the entry $1 down again: its file goes, and zolvik links go back to the entry $2 (the handler
# from before, when there was one and it still exists), or to no program at all.
take_down_link_handler_entry() {
  local name="$1" previous="${2:-}"
  local apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  local config="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
  rm -f "$apps/$name"
  if [ -f "$config" ]; then
    # Only the line that names this entry; handlers of other links stay.
    local kept
    kept="$(grep -vxF -e "x-scheme-handler/zolvik=$name;" -e "x-scheme-handler/zolvik=$name" "$config" || true)"
    printf '%s\n' "$kept" >"$config"
  fi
  if [ -n "$previous" ] && [ "$previous" != "$name" ] && command -v xdg-mime >/dev/null; then
    xdg-mime default "$previous" x-scheme-handler/zolvik 2>/dev/null || true
  fi
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$apps" 2>/dev/null || true
  fi
}

# Makes the bundle $1 (DIR/Zolvik.app) a desktop citizen: its icon in the hicolor theme and an entry
# that starts the bundle's program, registered for zolvik links. The program's path is the one an
# update swaps the new program into, so the entry stays valid across updates.
install_bundle_entry() {
  local bundle="$1" icon_source="$2"
  local program exec icons
  program="$(cd "$bundle" && pwd)/bin/zolvik"
  exec="$(desktop_exec_argument "$program")" || return 1
  icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons/hicolor"
  mkdir -p "$icons/scalable/apps"
  install -m 0644 "$icon_source" "$icons/scalable/apps/zolvik.svg"
  if command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -f -t "$icons" 2>/dev/null || true
  fi
  register_link_handler_entry zolvik.desktop "$exec %u" zolvik
}
