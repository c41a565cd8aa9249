# The two commands a new user needs: `make run` and `make test`. Both install what they need.
.PHONY: run test build bench

build:
	bash scripts/install-deps
	bash scripts/build

test:
	bash scripts/test-all

run: build
	bash scripts/run

bench: build
	bash scripts/bench
