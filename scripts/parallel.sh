# Sourced by the scripts: builds and ctest use every core, unless the caller
# has chosen a number. The presets name no number of jobs, so that these apply.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
