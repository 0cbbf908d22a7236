#!/usr/bin/env python3
"""Checks that the module libraries link what their files include.

Usage: check_module_links.py SOURCE_DIR LINKS_FILE

LINKS_FILE has one line per module, written by the build:
    MODULE|LINK_LIBRARIES;...|INTERFACE_LINK_LIBRARIES;...
A module is a folder with its library tarvolin_MODULE. For each module:
  - the other modules its files include are exactly the modules it links;
  - a module its headers include is linked PUBLIC (its callers need it too);
  - the modules' links have no cycle.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)
LINK_ONLY = re.compile(r"^\$<LINK_ONLY:(.*)>$")


def modules_of(libraries, modules):
    found = set()
    for library in filter(None, libraries.split(";")):
        match = LINK_ONLY.match(library)
        if match:
            continue  # a private link, as a static library passes it on
        if library.startswith("tarvolin_") and library[len("tarvolin_"):] in modules:
            found.add(library[len("tarvolin_"):])
    return found


def main():
    source = pathlib.Path(sys.argv[1])
    links, public = {}, {}
    for line in pathlib.Path(sys.argv[2]).read_text().splitlines():
        if line.strip():
            name, direct, interface = line.split("|")
            links[name], public[name] = direct, interface
    modules = set(links)
    problems = []
    graph = {}
    for module in sorted(modules):
        linked = modules_of(links[module], modules)
        exported = modules_of(public[module], modules)
        graph[module] = linked
        included = set()
        for path in sorted((source / module).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for other in INCLUDE.findall(path.read_text(encoding="utf-8")):
                if other not in modules or other == module:
                    continue
                included.add(other)
                if path.suffix == ".h" and other in linked and other not in exported:
                    problems.append(f"{path.relative_to(source)} includes {other}/, "
                                    f"but tarvolin_{module} links tarvolin_{other} only PRIVATE")
        for other in sorted(included - linked):
            problems.append(f"{module}/ includes {other}/, but tarvolin_{module} does not link it")
        for other in sorted(linked - included):
            problems.append(f"tarvolin_{module} links tarvolin_{other}, but no file of {module}/ "
                            f"includes {other}/")

    # Depth-first search; the first cycle found is reported.
    state = {}

    def cycle_from(module, path):
        state[module] = "open"
        for other in sorted(graph[module]):
            if state.get(other) == "open":
                return path[path.index(other):] + [other]
            if other not in state:
                found = cycle_from(other, path + [other])
                if found:
                    return found
        state[module] = "done"
        return None

    for module in sorted(modules):
        if module not in state:
            cycle = cycle_from(module, [module])
            if cycle:
                problems.append("the modules link in a cycle: " + " -> ".join(cycle))
                break

    for problem in problems:
        print("FAIL:", problem)
    if not problems:
        for module in sorted(modules):
            print(f"{module} -> {', '.join(sorted(graph[module])) or '(nothing)'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
