#!/usr/bin/env bash
# The HTTPS server (dictra-local/http/) stays below the service: it includes
# only its own headers, the low-level file routines (ombrel_files/) and
# system or third-party headers, has no include directory of the service's
# folders but its own, and links nothing of recognition, JSON or metrics.
#   http_layer_check.sh HTTP_DIR INCLUDE_DIRS LINK_LIBRARIES
# (the two lists joined with "|", as CMake knows them for dictra_local_http)
set -uo pipefail

http_dir=$1
include_dirs=$2
link_libraries=$3
faults=0

fault() {
    echo "$1" >&2
    faults=$((faults + 1))
}

# Quoted includes: a header of http/ itself, or one of ombrel_files.
while IFS= read -r hit; do
    file=${hit%%:*}
    name=$(sed -E 's/.*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${hit#*:*:}")
    case $name in
        ombrel_files/*) ;;
        */* | .*) fault "$file includes \"$name\" from outside dictra-local/http/" ;;
        *) [[ -f $http_dir/$name ]] || fault "$file includes \"$name\", which is not in dictra-local/http/" ;;
    esac
done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$http_dir"/*.h "$http_dir"/*.cpp)

# Angle-bracket includes of the service's own headers would pass the
# compiler only through an include directory the target must not have.
for header in "$http_dir"/../*.h; do
    name=$(basename "$header")
    if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*<$name>" "$http_dir"/*.h "$http_dir"/*.cpp; then
        fault "dictra-local/http/ includes the service's $name"
    fi
done

# Its include directories, with those of what it links: none of the
# service's folders but http/ itself.
service_dir=$(realpath -m "$http_dir/..")
own_dir=$(realpath -m "$http_dir")
IFS='|' read -r -a dirs <<<"$include_dirs"
for dir in "${dirs[@]}"; do
    [[ -z $dir ]] && continue
    dir=$(realpath -m "$dir")
    if [[ $dir == "$service_dir" || ($dir == "$service_dir"/* && $dir != "$own_dir") ]]; then
        fault "dictra_local_http has the include directory $dir (of the service's folders, only http/ itself)"
    fi
done

IFS='|' read -r -a libs <<<"$link_libraries"
for lib in "${libs[@]}"; do
    case $lib in
        *dictra_local_core* | *pocketsphinx* | *sphinxbase* | *nlohmann* | *prometheus* | *SOX* | *sox* | *encrypt*)
            fault "dictra_local_http links $lib, which belongs to the service" ;;
    esac
done

if ((faults > 0)); then
    echo "$faults fault(s) in the line between dictra-local and its HTTPS server" >&2
    exit 1
fi
echo "dictra-local/http/ stands on its own; it links ${link_libraries//|/ }"
