# library.sh DEFAULT COMMAND...: runs COMMAND with the library to test as its
# last argument: the one VELMORVAULT_MODULE names, as for the suites, else
# DEFAULT, the build tree's.
default=$1
shift
exec "$@" "${VELMORVAULT_MODULE:-$default}"
