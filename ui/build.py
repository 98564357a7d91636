#!/usr/bin/env python3
"""Bundles the page sources in ui/ into one self-contained ui.html.

page.html names its style sheets with <link rel="stylesheet" href="..."> and its entry
module with <script type="module" src="...">. Style sheets are inlined in order; the
modules are joined in dependency order, each wrapped in its own function scope, with
`import { a, b as c } from "./x.js"` turned into a read of the imported module's exports.
Only that import form and `export` in front of function/const/let/class declarations are
used by the sources; anything else is refused so the page never half-works.

The build writes the page into its own folder (`ui/build.py --output build/resources/ui.html`,
as the CMake build does); the source tree holds only the sources. The output depends only on
the sources (no time stamps), so `--check --output FILE` fails when FILE is not the build
of ui/.
"""
import os
import pathlib
import re
import sys

UI = pathlib.Path(__file__).resolve().parent
ROOT = UI.parent

LINK = re.compile(r'<link rel="stylesheet" href="([^"]+)">')
ENTRY = re.compile(r'<script type="module" src="([^"]+)"></script>')
IMPORT = re.compile(r'^import\s*\{([^}]*)\}\s*from\s*"(\.{1,2}/[^"]+)";[ \t]*$', re.M)
EXPORT = re.compile(r'^export\s+(?:async\s+function\*?|function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)', re.M)
NAME = re.compile(r'^[A-Za-z_$][\w$]*$')


class BuildError(Exception):
    pass


def read(path):
    try:
        text = path.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise BuildError(f"missing file {path.relative_to(ROOT)}")
    if "\r" in text:
        raise BuildError(f"{path.relative_to(ROOT)}: use line feeds only")
    return text


def check_embeddable(path, text):
    rel = path.relative_to(ROOT)
    if re.search(r"</(script|style)", text, re.I):
        raise BuildError(f"{rel}: a closing script/style tag would end the inline block")
    for placeholder in ("__TOKEN__", "__DESKTOP_PLATFORM__"):
        if placeholder in text:
            raise BuildError(f"{rel}: {placeholder} belongs in page.html only (the server replaces every copy)")
    if re.search(r"\b(https?:)?//[a-z0-9.-]+\.[a-z]{2,}/", text, re.I) and path.suffix == ".css":
        raise BuildError(f"{rel}: the page loads nothing from outside")


def parse_imports(spec):
    pairs = []
    for part in spec.split(","):
        part = part.strip()
        if not part:
            continue
        words = part.split()
        if len(words) == 1 and NAME.match(words[0]):
            pairs.append((words[0], words[0]))
        elif len(words) == 3 and words[1] == "as" and NAME.match(words[0]) and NAME.match(words[2]):
            pairs.append((words[0], words[2]))
        else:
            raise BuildError(f"unsupported import member: {part!r}")
    return pairs


def module_key(path):
    return path.relative_to(UI).as_posix()


def load_module(path, modules, order, visiting):
    key = module_key(path)
    if key in modules:
        return
    if key in visiting:
        raise BuildError(f"import cycle through {key}")
    visiting.add(key)
    text = read(path)
    check_embeddable(path, text)

    imports = []
    for match in IMPORT.finditer(text):
        target = (path.parent / match.group(2)).resolve()
        if UI not in target.parents:
            raise BuildError(f"{key}: imports outside ui/")
        imports.append((module_key(target), parse_imports(match.group(1))))
        load_module(target, modules, order, visiting)
    body = IMPORT.sub("", text)
    for line in body.splitlines():
        stripped = line.lstrip()
        if stripped.startswith("import ") or stripped.startswith("import{") or re.match(r"import\s*\(", stripped):
            raise BuildError(f"{key}: unsupported import: {stripped}")
    exports = EXPORT.findall(body)
    body = EXPORT.sub(lambda m: m.group(0)[len("export"):].lstrip(), body)
    if re.search(r"^\s*export\b", body, re.M):
        raise BuildError(f"{key}: unsupported export form")
    if len(set(exports)) != len(exports):
        raise BuildError(f"{key}: a name is exported twice")

    for source, pairs in imports:
        available = modules[source]["exports"]
        for name, _ in pairs:
            if name not in available:
                raise BuildError(f"{key}: {source} does not export {name}")
    modules[key] = {"body": body, "imports": imports, "exports": exports}
    visiting.discard(key)
    order.append(key)


def bundle(entry):
    modules, order = {}, []
    load_module(entry, modules, order, set())
    out = ['"use strict";', "const __modules = Object.create(null);"]
    for key in order:
        module = modules[key]
        out.append(f"// ---- {key}")
        out.append(f'__modules["{key}"] = (() => {{')
        for source, pairs in module["imports"]:
            members = ", ".join(name if name == alias else f"{name}: {alias}" for name, alias in pairs)
            out.append(f'const {{ {members} }} = __modules["{source}"];')
        out.append(module["body"].strip("\n"))
        out.append(f"return Object.freeze({{ {', '.join(module['exports'])} }});")
        out.append("})();")
    return "\n".join(out) + "\n"


def build():
    template_path = UI / "page.html"
    template = read(template_path)
    if template.count('content="__TOKEN__"') != 1:
        raise BuildError("page.html must carry the token placeholder exactly once, in its meta tag")

    def inline_style(match):
        path = (UI / match.group(1)).resolve()
        css = read(path)
        check_embeddable(path, css)
        return "<style>\n" + css.strip("\n") + "\n</style>"

    html = LINK.sub(inline_style, template)
    entries = ENTRY.findall(html)
    if len(entries) != 1:
        raise BuildError("page.html must name exactly one entry module")
    script = bundle((UI / entries[0]).resolve())
    # A function replacement is taken literally (no backslash processing).
    html = ENTRY.sub(lambda _: "<script>\n" + script + "</script>", html)
    if re.search(r"<(link|script)[^>]+(href|src)=", html):
        raise BuildError("page.html still names an outside file")
    doctype, rest = html.split("\n", 1)
    return f"{doctype}\n<!-- Generated from ui/ by ui/build.py. Edit the sources there. -->\n{rest}"


def output_path(argv):
    if "--output" not in argv:
        return None
    at = argv.index("--output")
    return pathlib.Path(argv[at + 1]).resolve() if at + 1 < len(argv) else None


def main(argv):
    check = "--check" in argv
    output = output_path(argv)
    if output is None:
        print("build-ui: name the page to write: ui/build.py [--check] --output FILE", file=sys.stderr)
        return 2
    try:
        html = build()
    except BuildError as error:
        print(f"build-ui: {error}", file=sys.stderr)
        return 1
    if check:
        current = output.read_text(encoding="utf-8") if output.exists() else ""
        if current != html:
            print(f"build-ui: {output} is not the build of ui/ (run scripts/build-ui.sh)", file=sys.stderr)
            return 1
        return 0
    output.parent.mkdir(parents=True, exist_ok=True)
    current = output.read_bytes() if output.exists() else b""
    if current != html.encode("utf-8"):
        tmp = output.with_suffix(".html.tmp")
        tmp.write_text(html, encoding="utf-8", newline="\n")
        tmp.replace(output)
    else:
        # Same bytes: only mark it as new, so a build tool sees the page as up to date.
        os.utime(output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
