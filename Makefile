# The two set-up commands of the README (`make run`, `make test`) and the developer targets.
# Every target installs what it needs first, so each works on a fresh machine.

JOBS        ?= $(shell nproc)
TEST_BUILD  ?= build/test
REL_BUILD   ?= build/release
TSAN_BUILD  ?= build/tsan
FUZZ_BUILD  ?= build/fuzz
FUZZ_SECONDS ?= 60
CMAKE_GEN   := -G Ninja

.PHONY: all deps test test-build tsan tsan-build run run-desktop release install bench fuzz fuzz-configure fuzz-build format clean

all: release

deps:
	@bash scripts/install-deps.sh

# Unit and end-to-end tests, built with AddressSanitizer and UndefinedBehaviorSanitizer; a warning
# in the project's own code fails the build.
test-build: deps
	cmake -S . -B $(TEST_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DNIMBO_SANITIZE=ON -DNIMBO_TESTS=ON -DNIMBO_WERROR=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build
	bash scripts/test-services.sh bash scripts/run-tests.sh $(TEST_BUILD) $(JOBS)

# The same tests built with ThreadSanitizer (all but the Qt desktop, whose libraries are not
# instrumented): the check before a release. A report fails the run; scripts/tsan.supp holds the
# few third-party ones, each with its reason.
tsan-build: deps
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DNIMBO_TSAN=ON -DNIMBO_TESTS=ON -DNIMBO_WERROR=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS)

tsan: tsan-build
	bash scripts/test-services.sh bash scripts/run-tsan.sh $(TSAN_BUILD) $(JOBS)

release: deps
	cmake -S . -B $(REL_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DNIMBO_TESTS=OFF -DNIMBO_BENCH=ON
	cmake --build $(REL_BUILD) -j $(JOBS)

# Builds the release console server and starts it unattended in run/, where its settings file,
# logs, web folder and the default SQLite database live. Ctrl-C stops it cleanly.
run: deps
	cmake -S . -B $(REL_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DNIMBO_TESTS=OFF -DNIMBO_BENCH=ON
	cmake --build $(REL_BUILD) -j $(JOBS) --target NimboConsole
	mkdir -p run
	cp $(REL_BUILD)/programs/NimboConsole/NimboConsole run/NimboConsole.new
	mv -f run/NimboConsole.new run/NimboConsole
	cd run && exec ./NimboConsole -s

# The same for the windowed server (needs a display; NimboDesktop.ini beside it in run/). Closing
# the window or Ctrl-C in the terminal stops it cleanly.
run-desktop: deps
	cmake -S . -B $(REL_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DNIMBO_TESTS=OFF -DNIMBO_BENCH=ON
	cmake --build $(REL_BUILD) -j $(JOBS) --target NimboDesktop
	mkdir -p run
	cp $(REL_BUILD)/programs/NimboDesktop/NimboDesktop run/NimboDesktop.new
	mv -f run/NimboDesktop.new run/NimboDesktop
	cd run && exec ./NimboDesktop

# Installs the release programs, the documentation, a default settings file and the service unit
# into one folder (docs/operation.md, "Running as a service").
PREFIX ?= /opt/nimbo
install: release
	cmake --install $(REL_BUILD) --prefix $(PREFIX)

bench: release
	bash bench/run.sh $(REL_BUILD)

fuzz-configure: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBO_FUZZ=ON -DNIMBO_TESTS=OFF

fuzz-build: fuzz-configure
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# One target alone: `make fuzz-ini` builds fuzz/ini_fuzz.cpp and runs it for FUZZ_SECONDS.
fuzz-%: fuzz-configure
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $*_fuzz
	bash scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $*_fuzz

fuzz: fuzz-build
	bash scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build
