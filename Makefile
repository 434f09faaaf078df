# Set-up and everyday commands. PYTHON=/path/to/python3.13 overrides the search.
VENV := .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.deps-stamp
BENCH_STAMP := $(VENV)/.bench-deps-stamp
BENCH_BUILD := build/native-bench

.PHONY: demo test install bench clean test-sanitize install-sanitize fuzz soak lint format \
	exp-check test-each-target

# The same module built with AddressSanitizer and UndefinedBehaviorSanitizer,
# in its own build directory and virtual environment. The interpreter is not
# instrumented, so the sanitizer runtime is preloaded, with libstdc++ beside it
# (the runtime looks up the C++ throw routine when it starts, before the
# module is loaded); its leak checker would report the interpreter's own
# allocations and stays off. Any report aborts the run with a non-zero status;
# pytest captures sys.stderr only, so the report written to fd 2 stays visible.
SAN_VENV := .venv-sanitize
SAN_VPY := $(SAN_VENV)/bin/python
SAN_STAMP := $(SAN_VENV)/.deps-stamp
SAN_ENV = LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=87

# A virtual environment with the pinned development requirements, in $(1).
define venv_rules
$(1)/bin/python:
	"$$$$(scripts/find-python.sh)" -m venv $(1)

$(1)/.deps-stamp: $(1)/bin/python requirements-dev.txt
	$(1)/bin/python -m pip install --quiet --upgrade pip
	$(1)/bin/python -m pip install --quiet -r requirements-dev.txt
	touch $$@
endef
$(foreach venv,$(VENV) $(SAN_VENV),$(eval $(call venv_rules,$(venv))))

install: $(STAMP)
	$(VPY) -m pip install --quiet --no-deps --no-build-isolation .

# The wheel, built by the standard front end in an isolated environment, so
# that the build requirements of pyproject.toml are tested too. Its own build
# directory keeps it from reconfiguring the one `install` uses.
.PHONY: wheel
WHEEL_STAMP := dist/.wheel-stamp
WHEEL_INPUTS := pyproject.toml CMakeLists.txt README.md LICENSE $(shell find src python -type f)

wheel: $(WHEEL_STAMP)

$(WHEEL_STAMP): $(STAMP) $(WHEEL_INPUTS)
	rm -rf dist
	CMAKE_BUILD_PARALLEL_LEVEL=2 $(VPY) -m build --wheel --outdir dist -Cbuild-dir=build/wheel .
	touch $@

test: install wheel
	$(VPY) -m pytest -q

# The wheel built and the suite run on each older CPython this machine has
# (under pyenv), each in its own .venv-VERSION; `make test` covers 3.13.
OLDER_PYTHONS := 3.10 3.11 3.12
.PHONY: test-versions
test-versions:
	scripts/test-versions.sh $(OLDER_PYTHONS)

$(BENCH_STAMP): $(STAMP) requirements-bench.txt
	$(VPY) -m pip install --quiet -r requirements-bench.txt
	touch $@

# About a quarter of an hour, most of it bench/package.py's; prints one table,
# writes build/bench/results.json and build/bench/scaling.png (untracked);
# bench/readme_table.py, run by hand, writes the README's table from them.
# OpenBLAS is left to choose its own kernel for NumPy's matrix products.
bench: install $(BENCH_STAMP)
	cmake -S . -B $(BENCH_BUILD) -DORVENNA_BUILD_MODULE=OFF -DORVENNA_BUILD_NATIVE_TOOLS=ON \
		-DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(BENCH_BUILD) --target native_bench -j 2
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(VPY) bench/run.py --native $(BENCH_BUILD)/native_bench
	$(VPY) bench/package.py

# Style and types: `lint` checks and rewrites nothing (CI runs it), `format`
# rewrites. The Python configuration (ruff, mypy) is in pyproject.toml, the C++
# one in .clang-format. mypy reads the stubs of the native modules that the
# installed build provides, so `lint` installs first.
CXX_SOURCES = $(shell find src tests/native -name '*.cpp' -o -name '*.hpp' -o -name '*.h') $(wildcard bench/*.cpp)
RUFF := $(VENV)/bin/ruff
CLANG_FORMAT := $(VENV)/bin/clang-format

lint: install
	$(RUFF) check .
	$(RUFF) format --check .
	$(CLANG_FORMAT) --dry-run -Werror $(CXX_SOURCES)
	$(VPY) -m mypy

format: $(STAMP)
	$(RUFF) check --fix .
	$(RUFF) format .
	$(CLANG_FORMAT) -i $(CXX_SOURCES)

# The vector exp of every variant this processor runs against ::exp, bit for
# bit, on about 10^9 arguments (a few minutes); prints the mismatches per set.
EXP_CHECK_BUILD := build/native-check
exp-check:
	cmake -S . -B $(EXP_CHECK_BUILD) -DORVENNA_BUILD_MODULE=OFF -DORVENNA_BUILD_NATIVE_TOOLS=ON \
		-DCMAKE_BUILD_TYPE=Release -DORVENNA_SANITIZE=OFF > /dev/null
	cmake --build $(EXP_CHECK_BUILD) --target exp_check -j 2
	$(EXP_CHECK_BUILD)/exp_check

# The suite once per lane target, each built alone into the table (beside the
# scalar row, which takes over where the processor lacks the target): the module
# into build/only-TARGET/site, found first through PYTHONPATH. The packaging and
# native checks do not depend on the table and are left to `make test`.
LANE_TARGETS ?= scalar avx2 avx2-vexp avx512
test-each-target: $(STAMP)
	set -e; for t in $(LANE_TARGETS); do \
		cmake -S . -B build/only-$$t-native -DORVENNA_BUILD_MODULE=OFF \
			-DORVENNA_BUILD_NATIVE_TOOLS=ON -DORVENNA_ONLY_LANE_TARGET=$$t > /dev/null; \
		cmake --build build/only-$$t-native --target exp_check -j 2 > /dev/null; \
		build/only-$$t-native/exp_check --gate | tail -n 1; \
		rm -rf build/only-$$t/site; \
		CMAKE_BUILD_PARALLEL_LEVEL=2 $(VPY) -m pip install --quiet --no-deps \
			--no-build-isolation -C cmake.define.ORVENNA_ONLY_LANE_TARGET=$$t \
			-C cmake.define.ORVENNA_BUILD_STUBS=OFF -C build-dir=build/only-$$t \
			--target build/only-$$t/site .; \
		PYTHONPATH=build/only-$$t/site $(VPY) -m pytest -q -p no:cacheprovider \
			--ignore=tests/packaging \
			--ignore=tests/engine/test_native_lanes.py; \
	done

# A few minutes: the binned path against the exact one on 10^7 and 10^6
# observations; writes build/bench/binned.json.
.PHONY: bench-binned
bench-binned: install
	$(VPY) bench/binned_bench.py

# A few minutes: the bandwidth of each derivative order by seeded simulations with
# known truth, the plug-in against R KernSmooth's dpill (where R is installed) and
# its time on 10^6 observations; prints each figure with its spread and writes
# build/bench/bandwidth.json.
.PHONY: bench-bandwidth
bench-bandwidth: install $(BENCH_STAMP)
	$(VPY) bench/bandwidth_bench.py

# Tens of minutes: seeded simulations of the bands, the noise level, the SiZer map
# and the extrema's p-values against their targets, and the map's speed; prints
# each figure with its spread, writes build/bench/significance.json.
.PHONY: bench-significance
bench-significance: install
	$(VPY) bench/significance_bench.py

# Several minutes: orvenna.dask on a local cluster of two worker processes
# against one _orvenna call; writes build/bench/dask_results.json.
.PHONY: bench-dask
bench-dask: install
	$(VPY) bench/dask_bench.py

# The orvenna program on its built-in signal: a table of the prominent extrema
# and extrema.png.
demo: install
	$(VENV)/bin/orvenna --min-prominence 0.05

install-sanitize: $(SAN_STAMP)
	CMAKE_BUILD_PARALLEL_LEVEL=2 $(SAN_VPY) -m pip install --quiet --no-deps --no-build-isolation \
		-C cmake.define.ORVENNA_SANITIZE=ON -C install.strip=false -C build-dir=build/sanitize .

test-sanitize: install-sanitize
	$(SAN_ENV) $(SAN_VPY) -m pytest -q -p no:cacheprovider --capture=sys

# Long differential fuzzing under the sanitizers (ORVENNA_FUZZ_PROFILE picks
# the Hypothesis settings profile in tests/engine/test_fuzz.py).
fuzz: install-sanitize
	$(SAN_ENV) ORVENNA_FUZZ_PROFILE=long $(SAN_VPY) -m pytest -q -p no:cacheprovider --capture=sys tests/engine/test_fuzz.py

# Coverage-guided fuzzing of the native core with libFuzzer (clang), under
# AddressSanitizer and UBSan, for FUZZ_SECONDS. The committed seeds of
# tests/native/fuzz_corpus are read; new inputs go to $(FUZZ_BUILD)/corpus and a
# failing one to $(FUZZ_BUILD)/crash-*. The log ends with the executions run
# and the coverage reached (cov: edges of the core and the target).
FUZZ_BUILD := build/fuzz-native
FUZZ_SECONDS ?= 600
.PHONY: fuzz-native
fuzz-native:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DORVENNA_BUILD_MODULE=OFF \
		-DORVENNA_FUZZ=ON -DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(FUZZ_BUILD) --target core_fuzz -j 2
	mkdir -p $(FUZZ_BUILD)/corpus
	$(FUZZ_BUILD)/core_fuzz -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
		-artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus tests/native/fuzz_corpus \
		> $(FUZZ_BUILD)/fuzz.log 2>&1 || { tail -n 80 $(FUZZ_BUILD)/fuzz.log; exit 1; }
	grep -E "INITED|DONE|stat::number_of_executed_units" $(FUZZ_BUILD)/fuzz.log

# Reference counts, and resident memory over a million calls across the
# call table of tests/engine/test_leaks.py (every function, failing calls included).
soak: install
	ORVENNA_SOAK_CALLS=1000000 $(VPY) -m pytest -q -s tests/engine/test_leaks.py

# The package's main paths 10^4 times in one process (smoothers, searches, hostile
# inputs, runs of the program through cli.main): fails if the resident memory or the
# open file descriptors grow after a warm-up. A few minutes.
.PHONY: soak-package
soak-package: install
	$(VPY) scripts/soak_package.py

# The program's file reader against numpy.loadtxt on a file of 2*10^6 rows, clean and
# with missing values: time, tracemalloc peak and resident memory over the arrays.
.PHONY: bench-files
bench-files: install
	$(VPY) bench/read_file.py
	$(VPY) bench/read_file.py --missing

clean:
	rm -rf build dist $(VENV) $(SAN_VENV) $(OLDER_PYTHONS:%=.venv-%) .pytest_cache
