# Sourced by scripts/build, scripts/build-dir, scripts/run and scripts/test (which set $root, the
# tree's root): the one place that reads CORVID_SANITIZE, names a build folder and configures it.

# The sanitizer of a build: "" (none), address (ASan + UBSan; "1" means the same) or thread
# (TSan), from CORVID_SANITIZE.
corvid_sanitizer() {
  local san=${CORVID_SANITIZE:-}
  [ "$san" = "1" ] && san=address
  printf '%s' "$san"
}

# The build folder of the current CORVID_SANITIZE setting: build/ or build-<sanitizer>/.
corvid_build_dir() {
  local san
  san=$(corvid_sanitizer)
  printf '%s' "$root/build${san:+-$san}"
}

# corvid_configure [cmake args...]: configures the current setting's build folder (Ninja).
corvid_configure() {
  cmake -S "$root" -B "$(corvid_build_dir)" -G Ninja -DCORVID_SANITIZE="$(corvid_sanitizer)" "$@" \
    >/dev/null
}
