# Reads rendered fragments as a browser would (html5lib) and lists what is
# outside the renderer's allow list.
#
#   stdin:  [{"name": "...", "html": "..."}, ...]
#   stdout: {"<name>": ["what is not allowed", ...], ...}
import json
import re
import sys

import html5lib

EVERYWHERE = set("p br h1 h2 h3 h4 h5 h6 strong em del s code pre blockquote ul ol li hr table thead tbody tr "
                 "th td span div button input".split())
GLOBAL_ATTRS = {"class", "data-code", "data-echarts", "data-mermaid"}
PER_ELEMENT = {
    "a": {"href", "title", "rel"},
    "img": {"src", "alt", "title", "width", "height"},
    "input": {"type", "checked", "disabled"},
}
HTML_NS = "{http://www.w3.org/1999/xhtml}"


def url_ok(value):
    # As a browser finds the scheme: leading C0 controls and blanks, and
    # tabs and newlines anywhere, are ignored.
    v = re.sub(r"[\t\n\r]", "", value).lstrip("".join(chr(c) for c in range(0, 33)))
    m = re.match(r"^([A-Za-z][A-Za-z0-9+.\-]*):", v)
    if not m:
        return ":" not in v.split("/")[0].split("?")[0].split("#")[0]
    return m.group(1).lower() in ("http", "https", "mailto")


def problems(fragment):
    found = []
    if "<!--" in fragment:
        found.append("comment in the markup")
    parser = html5lib.HTMLParser(namespaceHTMLElements=True)
    root = parser.parseFragment(fragment)
    for el in root.iter():
        if not isinstance(el.tag, str):
            found.append("comment")
            continue
        tag = el.tag
        if el is root:
            continue
        if not tag.startswith(HTML_NS):
            found.append("foreign element " + tag)
            continue
        name = tag[len(HTML_NS):]
        if name not in EVERYWHERE and name not in PER_ELEMENT:
            found.append("element " + name)
        for attr, value in el.attrib.items():
            if attr in GLOBAL_ATTRS:
                continue
            if attr == "data-role":
                if value not in ("copy-code", "apply-code"):
                    found.append("data-role " + value)
                continue
            if attr not in PER_ELEMENT.get(name, set()):
                found.append("attribute %s on %s" % (attr, name))
                continue
            if attr in ("href", "src") and not url_ok(value):
                found.append("URL %r" % value)
            if name == "input" and attr == "type" and value != "checkbox":
                found.append("input type " + value)
            if name == "a" and attr == "rel" and value != "nofollow":
                found.append("rel " + value)
    return found


def main():
    out = {}
    for item in json.load(sys.stdin):
        out[item["name"]] = problems(item["html"])
    json.dump(out, sys.stdout)


main()
