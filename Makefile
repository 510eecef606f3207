# Two entry points (see README.md): `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= Debug
JOBS ?= $(shell nproc)
NPM_STAMP := web/node_modules/.package-lock.json

.PHONY: run test deps web host package test-host test-web test-browser test-desktop fuzz bench clean

run: deps web host
	./$(BUILD_DIR)/ombrelan

test: deps web
	$(MAKE) host CMAKE_EXTRA="-DOMBRELAN_SANITIZE=ON -DOMBRELAN_UPDATER_TEST_SETTINGS=ON"
	$(MAKE) test-host
	$(MAKE) test-web
	$(MAKE) test-browser
	$(MAKE) test-desktop

deps:
	bash tools/install-deps.sh

$(NPM_STAMP): web/package.json web/package-lock.json
	cd web && npm ci --no-audit --no-fund
	touch $@

web: $(NPM_STAMP)
	cd web && npm run build

host:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_EXTRA)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# A Debian package of the program `make run` builds (CPack, in $(BUILD_DIR)).
package: deps web host
	cd $(BUILD_DIR) && cpack -G DEB

test-host:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# `npm test` and `npm run build` generate the cloud API code (web/src/gen) from proto/ first.
# Web tests that drive the real host (build/ombrelan-cmd) fail here rather than skip when it is missing.
test-web: $(NPM_STAMP)
	cd web && OMBRELAN_REQUIRE_HOST=1 OMBRELAN_BUILD_DIR=$(abspath $(BUILD_DIR)) npm test

# Browser tests (Playwright driving Debian's Chromium) and desktop tests of the real window; each
# runs only once its suite exists.
test-browser: $(NPM_STAMP)
	@if [ -f web/playwright.config.ts ]; then cd web && npm run gen && npx playwright test; else echo "browser tests: none yet"; fi

test-desktop:
	@if [ -x tests/desktop/run.sh ]; then tests/desktop/run.sh $(BUILD_DIR); else echo "desktop tests: none yet"; fi

# Benchmarks beside their peers (Release build in build-bench; printed, never asserted). Warnings stay
# warnings there: GCC 12 at -O3 reports false ones inside libstdc++.
bench:
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRELAN_BUILD_TESTS=OFF -DOMBRELAN_WERROR=OFF
	cmake --build build-bench --target benchmarks -j $(JOBS)
	@for script in bench/*/run.sh; do echo "== $$script"; bash $$script build-bench || exit 1; done

# libFuzzer run of the URL parser (tests/common/fuzz/README.md).
FUZZ_SECONDS ?= 60
URL_SOURCES := src/common/url.cpp src/common/url_host.cpp src/common/utf8.cpp
fuzz:
	mkdir -p build-fuzz/url_corpus
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
	  $(URL_SOURCES) tests/common/fuzz/url_fuzz.cpp -lidn2 -o build-fuzz/url_fuzz
	cd build-fuzz && ./url_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=2048 -timeout=10 \
	  url_corpus ../tests/common/fuzz/seeds

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-bench web/dist
