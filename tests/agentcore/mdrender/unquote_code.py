# The code the web client gets back from a rendered block: the data-code,
# data-mermaid or data-echarts attribute as an HTML parser reads it, through
# urllib.parse.unquote.
#
#   stdin:  [{"html": "..."}, ...]
#   stdout: ["code", ...]
import json
import sys
from html.parser import HTMLParser
from urllib.parse import unquote


class FirstCode(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.value = None

    def handle_starttag(self, tag, attrs):
        if self.value is not None:
            return
        for k, v in attrs:
            if k in ("data-code", "data-mermaid", "data-echarts"):
                self.value = v
                return


def main():
    out = []
    for item in json.load(sys.stdin):
        p = FirstCode()
        p.feed(item["html"])
        p.close()
        out.append(unquote(p.value) if p.value is not None else None)
    json.dump(out, sys.stdout)


main()
