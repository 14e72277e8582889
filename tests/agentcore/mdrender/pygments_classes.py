# The classes the usual highlighter (Debian's python3-pygments) gives each
# character of a snippet, through the category-to-class table the renderer
# sends in.
#
#   stdin:  {"table": [[category, class, subtree], ...],
#            "snippets": [{"lexer": "go", "code": "..."}, ...]}
#   stdout: [["", "hljs-keyword", ...] per snippet, one entry per character]
import json
import sys

from pygments.lexers import get_lexer_by_name


def class_for(table, category):
    for cat, cls, subtree in table:
        if not subtree and cat == category:
            return cls
    for cat, cls, subtree in table:
        if subtree and (category == cat or category.startswith(cat + ".")):
            return cls
    return ""


def main():
    req = json.load(sys.stdin)
    table = req["table"]
    out = []
    for snip in req["snippets"]:
        lexer = get_lexer_by_name(snip["lexer"], stripnl=False, ensurenl=False)
        classes = []
        for ttype, text in lexer.get_tokens(snip["code"]):
            name = str(ttype)
            name = name[len("Token."):] if name.startswith("Token.") else ""
            classes.extend([class_for(table, name)] * len(text))
        out.append(classes[: len(snip["code"])])
    json.dump(out, sys.stdout)


main()
