# The two commands of the README: `make run` and `make test`. Both install what is missing first.
# `make install` / `make uninstall` put the kit into PREFIX (default ~/.local) for everyday use.
comma := ,
SANITIZE ?=
# CI builds without debug information: it builds faster on a small machine and changes no result. A
# sanitizer build keeps its line tables (-O1 -g1, CMakeLists.txt), so that its reports say file and line.
BUILD_TYPE ?= $(if $(CI),$(if $(SANITIZE),RelWithDebInfo,Release),RelWithDebInfo)
# Clang (CC=clang-14 CXX=clang++-14) builds in a folder of its own.
BUILD ?= build/$(if $(SANITIZE),$(subst $(comma),-,$(SANITIZE)),default)$(if $(filter clang%,$(notdir $(CXX))),-clang)
JOBS ?= $(shell nproc)
# `make test TESTS=regex` runs only the tests whose names match, in the same private world.
TESTS ?=
PREFIX ?= $(HOME)/.local

.PHONY: all deps configure build test run bench fuzz fuzz-deps install uninstall deb clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKEL_SANITIZE=$(SANITIZE)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/run-tests $(BUILD) $(JOBS) '$(TESTS)'

# Only what the demo runs: the kit, its tools and the viewer, not the tests and benchmarks (`make test` builds those).
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kit
	scripts/run-demo $(BUILD)

bench: build
	scripts/run-bench $(BUILD)

# Every fuzz harness for FUZZ_SECONDS each under libFuzzer (clang, address and undefined sanitizers), JOBS at
# once; fails naming each reproducer found. FUZZ_TARGETS picks some (the names in build/fuzz/fuzzers/).
FUZZ_SECONDS ?= 60
FUZZ_BUILD ?= build/fuzz
FUZZ_TARGETS ?=

fuzz-deps:
	@scripts/install-deps --fuzz

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DKEL_FUZZ=ON -DKEL_SANITIZE=address,undefined

fuzz: deps fuzz-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS) $(FUZZ_TARGETS)

# Copies the built kit, then registers it in your registry (cmake/Install.cmake). DESTDIR stages without registering.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Needs no build: the prefix keeps what uninstall undoes (share/loupe/).
uninstall:
	@test -f "$(DESTDIR)$(PREFIX)/share/loupe/uninstall.cmake" || \
	  { echo "uninstall: nothing of the kit is installed in $(DESTDIR)$(PREFIX)" >&2; exit 1; }
	cmake -P "$(DESTDIR)$(PREFIX)/share/loupe/uninstall.cmake"

# The Debian packages loupe, loupe-viewer and liblogsource-dev, built from the tree into build/deb and checked
# with lintian; `apt install ./build/deb/loupe_*.deb` installs them for every user of the machine.
deb: deps
	scripts/make-deb build/deb $(JOBS)

clean:
	rm -rf build
