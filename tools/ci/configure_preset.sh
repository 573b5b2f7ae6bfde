# Sourced by the stages: configure_preset PRESET DIR [CMAKE_ARGS...] runs
# `cmake --preset PRESET -B DIR` with the arguments. A tree that another
# generator made (the presets use Ninja; older trees were Makefiles) is
# configured afresh, since CMake refuses to switch generators in place.
configure_preset() {
  local preset=$1 dir=$2
  shift 2
  local fresh=()
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$dir/CMakeCache.txt"; then
    fresh=(--fresh)
  fi
  cmake --preset "$preset" -B "$dir" "${fresh[@]}" "$@"
}
