# Set-up and everyday commands. PYTHON=/path/to/python3.13 overrides the search.
VENV := .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.deps-stamp
BENCH_STAMP := $(VENV)/.bench-deps-stamp
BENCH_BUILD := build/native-bench

.PHONY: demo test install bench clean

$(VPY):
	"$$(scripts/find-python.sh)" -m venv $(VENV)

$(STAMP): $(VPY) requirements-dev.txt
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet -r requirements-dev.txt
	touch $@

install: $(STAMP)
	$(VPY) -m pip install --quiet --no-deps --no-build-isolation .

# The wheel, built by the standard front end in an isolated environment, so
# that the build requirements of pyproject.toml are tested too. Its own build
# directory keeps it from reconfiguring the one `install` uses.
.PHONY: wheel
WHEEL_STAMP := dist/.wheel-stamp
WHEEL_INPUTS := pyproject.toml CMakeLists.txt README.md LICENSE $(shell find src -type f)

wheel: $(WHEEL_STAMP)

$(WHEEL_STAMP): $(STAMP) $(WHEEL_INPUTS)
	rm -rf dist
	CMAKE_BUILD_PARALLEL_LEVEL=2 $(VPY) -m build --wheel --outdir dist -Cbuild-dir=build/wheel .
	touch $@

test: install wheel
	$(VPY) -m pytest -q

$(BENCH_STAMP): $(STAMP) requirements-bench.txt
	$(VPY) -m pip install --quiet -r requirements-bench.txt
	touch $@

# A few minutes; prints one table, writes bench/results.json and bench/scaling.png.
# OpenBLAS is left to choose its own kernel for NumPy's matrix products.
bench: install $(BENCH_STAMP)
	cmake -S . -B $(BENCH_BUILD) -DORVENNA_BUILD_MODULE=OFF -DORVENNA_BUILD_NATIVE_TOOLS=ON \
		-DCMAKE_BUILD_TYPE=Release > /dev/null
	cmake --build $(BENCH_BUILD) --target native_bench -j 2
	env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE $(VPY) bench/run.py --native $(BENCH_BUILD)/native_bench

demo: install
	$(VPY) examples/demo.py

clean:
	rm -rf build dist $(VENV) .pytest_cache
