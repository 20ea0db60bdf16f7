# Front door over CMake. `make demo` and `make test` set everything up on a
# fresh Debian machine: missing build dependencies are installed with
# apt-get when run as root (otherwise the exact command is printed).

BUILD      ?= build
SAN_BUILD  ?= build-sanitize
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
FUZZ_PARALLEL ?= $(JOBS)
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX     ?= /usr/local
DEB_DEPS   := cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
              liblz4-dev liblzf-dev zlib1g-dev libgsl-dev \
              python3-numpy python3-pytest python3-matplotlib python3-fabio \
              python3-dask python3-distributed python3-setuptools python3-venv clang libclang-rt-14-dev
# HDF5 (filter plugins, NXcanSAS curves) and the black-box oracles the tests compare with
DEB_DEPS   += libhdf5-dev hdf5-tools python3-h5py python3-hdf5plugin python3-scipy
DEB_DEPS   += python3-pyfai python3-sasview
# the filter plugins that h5py and h5dump load from HDF5's own plugin folder
# as the tests' oracle: bitshuffle and LZF, and LZ4
DEB_DEPS   += bitshuffle hdf5-filter-plugin

.PHONY: all deps configure build demo test test-sanitize test-thread fuzz fuzz-smoke bench install clean

all: build

deps:
	@missing=""; \
	for p in $(DEB_DEPS); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "installing build dependencies:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "missing build dependencies; install them as root with:"; \
	    echo "  apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	  $(if $(HDF5_PLUGIN_DIR),-DTAVRIX_HDF5_PLUGIN_DIR=$(HDF5_PLUGIN_DIR))

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/tavrix-demo

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer (leaks included) and
# UndefinedBehaviorSanitizer; any report fails the run.
test-sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIX_SANITIZE=ON -DTAVRIX_BUILD_BENCH=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && \
	  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The concurrency tests (suites named *Threads) under ThreadSanitizer; any
# report fails the run.
test-thread: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIX_TSAN=ON \
	  -DTAVRIX_BUILD_BENCH=OFF -DTAVRIX_BUILD_TOOLS=OFF
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS) -R 'Threads\.'

# The libFuzzer harnesses under fuzz/, with AddressSanitizer and
# UndefinedBehaviorSanitizer (clang).
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIX_SANITIZE=ON -DTAVRIX_BUILD_FUZZ=ON \
	  -DTAVRIX_BUILD_BENCH=OFF -DTAVRIX_BUILD_TESTS=OFF -DTAVRIX_BUILD_TOOLS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Replays every seed corpus, then runs every harness for FUZZ_SECONDS, all
# at once (or FUZZ_PARALLEL at a time); any finding fails.
fuzz-smoke: fuzz
	sh fuzz/smoke.sh $(FUZZ_BUILD) fuzz/corpus $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

# Every benchmark, each with its memcpy baseline measured in the same run.
bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# The library, the tools and the Python package (into Debian's Python under
# the prefix); ldconfig makes the new library visible on the system path.
install: build
	cmake --install $(BUILD)
	install -D -m 755 python/tavrix-cbf $(DESTDIR)$(PREFIX)/bin/tavrix-cbf
	@if [ -z "$(DESTDIR)" ] && [ "$$(id -u)" = 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
