# Two entry points (see README.md): `make run` and `make test`.
BUILD_DIR ?= build
BUILD_TYPE ?= Debug
JOBS ?= $(shell nproc)
NPM_STAMP := web/node_modules/.package-lock.json

.PHONY: run test deps web host test-host test-web test-browser test-desktop clean

run: deps web host
	./$(BUILD_DIR)/ombrelan

test: deps web
	$(MAKE) host CMAKE_EXTRA="-DOMBRELAN_SANITIZE=ON"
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

test-host:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS) --timeout 300

# `npm test` and `npm run build` generate the cloud API code (web/src/gen) from proto/ first.
test-web: $(NPM_STAMP)
	cd web && npm test

# Browser tests (Playwright driving Debian's Chromium) and desktop tests of the real window; each
# runs only once its suite exists.
test-browser: $(NPM_STAMP)
	@if [ -f web/playwright.config.ts ]; then cd web && npm run gen && npx playwright test; else echo "browser tests: none yet"; fi

test-desktop:
	@if [ -x tests/desktop/run.sh ]; then tests/desktop/run.sh $(BUILD_DIR); else echo "desktop tests: none yet"; fi

clean:
	rm -rf $(BUILD_DIR) web/dist
