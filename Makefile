# Set-up and everyday commands. PYTHON=/path/to/python3.13 overrides the search.
VENV := .venv
VPY := $(VENV)/bin/python
STAMP := $(VENV)/.deps-stamp

.PHONY: demo test install clean

$(VPY):
	"$$(scripts/find-python.sh)" -m venv $(VENV)

$(STAMP): $(VPY) requirements-dev.txt
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet -r requirements-dev.txt
	touch $@

install: $(STAMP)
	$(VPY) -m pip install --quiet --no-deps --no-build-isolation .

test: install
	$(VPY) -m pytest -q

demo: install
	$(VPY) examples/demo.py

clean:
	rm -rf build dist $(VENV) .pytest_cache
