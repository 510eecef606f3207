# Two entry points (see README.md): `make run` and `make test`.
#
# Each build has a folder of its own, and no option of one reaches another (every option that tells
# them apart is given on each configure, so an option cached by one never carries over):
#   build/        what `make run` builds and starts: optimised, no sanitizer, no test switch
#   build-test/   what `make test` builds and tests: ASan/UBSan and the test-only switches
#   build-bench/  what `make bench` builds: Release, benchmarks only
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
BENCH_BUILD_DIR ?= build-bench
JOBS ?= $(shell nproc)
NPM_STAMP := web/node_modules/.package-lock.json

RUN_OPTIONS := -DCMAKE_BUILD_TYPE=Release -DOMBRELAN_SANITIZE=OFF -DOMBRELAN_UPDATER_TEST_SETTINGS=OFF \
  -DOMBRELAN_AUTOMATION=OFF -DOMBRELAN_BUILD_TESTS=OFF
# The public conformance data the tests read in place (empty: ../shared/testdata beside the checkout).
OMBRELAN_TESTDATA_DIR ?=
TEST_OPTIONS := -DCMAKE_BUILD_TYPE=Debug -DOMBRELAN_SANITIZE=ON -DOMBRELAN_UPDATER_TEST_SETTINGS=ON \
  -DOMBRELAN_AUTOMATION=ON -DOMBRELAN_BUILD_TESTS=ON -DOMBRELAN_TESTDATA_DIR=$(OMBRELAN_TESTDATA_DIR)
BENCH_OPTIONS := $(RUN_OPTIONS)

.PHONY: run test deps web host host-test package test-host test-web test-browser test-desktop demo fuzz bench clean

run: deps web
	$(MAKE) host
	./$(BUILD_DIR)/ombrelan

test: deps web
	$(MAKE) host-test
	$(MAKE) test-host
	$(MAKE) test-web
	$(MAKE) test-desktop

deps:
	bash tools/install-deps.sh

$(NPM_STAMP): web/package.json web/package-lock.json
	cd web && npm ci --no-audit --no-fund
	touch $@

# The web UI is built again only when its sources, the protos, the lock file or the project version
# (CMakeLists.txt, which web/projectVersion.ts reads) changed (web/src/gen is generated from the protos
# by the build itself).
WEB_SOURCES := $(shell find web/src -path web/src/gen -prune -o -type f -print) $(shell find web/public proto -type f) \
  $(wildcard web/index.html web/package.json web/vite.config.ts web/projectVersion.ts web/tsconfig*.json web/buf.gen.yaml) \
  CMakeLists.txt
WEB_BUILT := web/dist/index.html

web: $(WEB_BUILT)

$(WEB_BUILT): $(NPM_STAMP) $(WEB_SOURCES)
	cd web && npm run build

host:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(RUN_OPTIONS) $(CMAKE_EXTRA)
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The benchmarks are built here too (not run: that is `make bench`'s), so that a change that breaks
# one is seen by every test run.
host-test:
	cmake -S . -B $(TEST_BUILD_DIR) -G Ninja $(TEST_OPTIONS) $(CMAKE_EXTRA)
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	cmake --build $(TEST_BUILD_DIR) --target benchmarks -j $(JOBS)

# A Debian package of the program `make run` builds (CPack, in $(BUILD_DIR)).
package: deps web
	$(MAKE) host
	cd $(BUILD_DIR) && cpack -G DEB

test-host:
	ctest --test-dir $(TEST_BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# `npm test` and `npm run build` generate the cloud API code (web/src/gen) from proto/ first.
# Web tests that drive the real host (ombrelan-cmd of the test build) fail here rather than skip when
# it is missing.
test-web: $(NPM_STAMP)
	cd web && OMBRELAN_REQUIRE_HOST=1 OMBRELAN_BUILD_DIR=$(abspath $(TEST_BUILD_DIR)) OMBRELAN_TESTDATA_DIR=$(OMBRELAN_TESTDATA_DIR) npm test

# The browser tests alone (Debian's Chromium driven by playwright-core, files *.browser.test.ts); they
# are part of the Vitest run of test-web too.
test-browser: $(NPM_STAMP)
	cd web && OMBRELAN_REQUIRE_HOST=1 OMBRELAN_BUILD_DIR=$(abspath $(TEST_BUILD_DIR)) OMBRELAN_TESTDATA_DIR=$(OMBRELAN_TESTDATA_DIR) npm test -- .browser.test.

# Desktop tests of the real window under Xvfb (WebKitWebDriver).
test-desktop:
	tests/desktop/run.sh $(TEST_BUILD_DIR)

# A hand walk of the app's pages against the tests' peers (tests/desktop/demo.mjs): the fake cloud with
# seeded collections, a gRPC server and a local model server on loopback, and the test build's program
# signed in to them through its automation mode.
demo: deps web
	$(MAKE) host-test
	OMBRELAN_BUILD_DIR=$(abspath $(TEST_BUILD_DIR)) node tests/desktop/demo.mjs

# Benchmarks beside their peers (printed, never asserted), on the web UI built here first.
bench: deps web
	cmake -S . -B $(BENCH_BUILD_DIR) -G Ninja $(BENCH_OPTIONS) $(CMAKE_EXTRA)
	cmake --build $(BENCH_BUILD_DIR) --target benchmarks -j $(JOBS)
	@for script in bench/*/run.sh; do echo "== $$script"; bash $$script $(BENCH_BUILD_DIR) || exit 1; done

# libFuzzer run of the URL parser (tests/common/fuzz/README.md).
FUZZ_SECONDS ?= 60
URL_SOURCES := src/common/url.cpp src/common/url_host.cpp src/common/utf8.cpp
fuzz: deps
	mkdir -p build-fuzz/url_corpus
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
	  $(URL_SOURCES) tests/common/fuzz/url_fuzz.cpp -licuuc -o build-fuzz/url_fuzz
	cd build-fuzz && ./url_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=2048 -timeout=10 \
	  url_corpus ../tests/common/fuzz/seeds

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(BENCH_BUILD_DIR) build-fuzz web/dist
