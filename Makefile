# The two commands of the README: `make run` and `make test`.
BUILD ?= build
WINBUILD ?= build-windows
export WINEPREFIX ?= $(abspath $(WINBUILD))/wine
JOBS ?= $(shell nproc)

.PHONY: all deps build windows windows-package test run bench package clean

all: build

deps:
	./scripts/install-deps.sh
	@if [ -f tests/e2e/package-lock.json ]; then \
	  cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error; fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

# The Windows build, cross-compiled here; its tests run under Wine (scripts/wine.sh).
windows: deps
	cmake -S . -B $(WINBUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WINBUILD) -j$(JOBS)

# The Windows installer, build-windows/mirolanta-<version>-setup.exe.
windows-package: windows
	cmake --build $(WINBUILD) --target windows-package
	@ls $(WINBUILD)/mirolanta-*-setup.exe

test: build windows windows-package
	cd $(BUILD) && ctest --output-on-failure --timeout 900
	cd $(WINBUILD) && ctest --output-on-failure --timeout 900
	JOBS=$(JOBS) ./scripts/sanitize.sh address $(BUILD)-asan
	JOBS=$(JOBS) ./scripts/sanitize.sh thread $(BUILD)-tsan
	JOBS=$(JOBS) ./scripts/fuzz.sh 10 $(BUILD)-fuzz

# The Debian package of the application, from the build above.
package: build
	cd $(BUILD) && cpack -G DEB
	@ls $(BUILD)/mirolanta_*.deb

run: build
	./scripts/run.sh $(BUILD)

bench: build
	./scripts/install-deps.sh --bench
	./bench/run.sh $(BUILD)
	./bench/summary.sh --write docs/benchmarks.md

clean:
	rm -rf $(BUILD) $(WINBUILD)
