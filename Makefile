# Thin driver around CMake. `make demo` and `make test` first check the Debian packages the
# build needs (deps): as root they are installed with apt-get, otherwise the one apt-get line to
# run is printed and make stops. `make install` copies the built converter to
# $(DESTDIR)$(PREFIX)/bin.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
GEN = $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
BUILD ?= build
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build deps test test-asan test-tsan demo fuzz fuzz-build bench install clean

all: build

build:
	@cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

deps:
	@sh .ci/deps

install: build
	install -d "$(DESTDIR)$(PREFIX)/bin"
	install -m 755 "$(BUILD)/reliefgate" "$(DESTDIR)$(PREFIX)/bin/reliefgate"

test: deps
	@$(MAKE) --no-print-directory build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Under the sanitizers the crash runs stop at every second I/O call only (every one in make test).
test-asan:
	@cmake -S . -B build-asan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRG_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && RG_CRASH_STRIDE=2 ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The tests of the threaded code under ThreadSanitizer: whole test programs (worker pool,
# relief operations, mesh and patch export, relief copies) and, of two more, the tests that run
# threads (the banded face scan; the bounded mesh and the preview).
TSAN_TESTS := platform ops export relief
TSAN_FILTERED := mesh:FaceFile.* heightmap:HeightMapTest.BoundedMesh*:HeightMapTest.Preview*
TSAN_ENV := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
empty :=
space := $(empty) $(empty)
test-tsan:
	@cmake -S . -B build-tsan $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRG_TSAN=ON >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target reliefgate $(addprefix test_,$(TSAN_TESTS)) \
	  $(foreach t,$(TSAN_FILTERED),test_$(firstword $(subst :, ,$(t))))
	cd build-tsan && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(TSAN_TESTS)))$$'
	@set -e; cd build-tsan; for t in $(TSAN_FILTERED); do \
	  prog=$${t%%:*}; filter=$${t#*:}; \
	  echo "tsan: test_$$prog --gtest_filter=$$filter"; \
	  $(TSAN_ENV) ./test_$$prog --gtest_filter="$$filter" --gtest_brief=1; \
	done

demo: deps
	@$(MAKE) --no-print-directory build
	@KEEP=$(KEEP) sh examples/run-demo.sh $(BUILD)/reliefgate

FUZZ_SECONDS ?= 20
fuzz-build:
	@cmake -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRG_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	@sh fuzz/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

bench:
	@cmake -S . -B build-bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DRG_BENCH=ON -DRG_TESTS=OFF >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@sh bench/run-bench.sh build-bench

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
