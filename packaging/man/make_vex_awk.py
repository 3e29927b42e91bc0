#!/usr/bin/env python3
"""Writes the vex-awk(7) manual page: the language part (vex-awk.7.head) and
the built-in reference converted from docs/builtins.md, so that the two never
disagree.  Usage: make_vex_awk.py HEAD BUILTINS_MD VERSION OUTPUT"""
import re, sys


def inline(text):
    """Markdown emphasis and code of one line as roff fonts."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"`([^`]*)`", lambda m: "\\fB" + m.group(1) + "\\fR", text)
    text = re.sub(r"(?<![\w*])\*([^*]+)\*(?!\w)", r"\\fI\1\\fR", text)
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    text = text.replace("-", "\\-")
    # A line may not start with a control character.
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def literal(line):
    line = line.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + line if line.startswith((".", "'")) else line


def convert(markdown):
    out, lines, i = [], markdown.split("\n"), 0
    in_entry = False  # inside the indented block of one built-in
    paragraph = False  # a blank line was seen: the next text starts a paragraph

    def close_entry():
        nonlocal in_entry
        if in_entry:
            out.append(".RE")
            in_entry = False

    def start_paragraph():
        nonlocal paragraph
        if paragraph:
            out.append(".PP")
            paragraph = False

    while i < len(lines) and not lines[i].startswith("## "):
        i += 1  # the document's own title and introduction: the head says it
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            kind = line[3:].strip()
            block = []
            i += 1
            while not lines[i].startswith("```"):
                block.append(lines[i])
                i += 1
            paragraph = True
            start_paragraph()
            if kind != "awk":
                out.append("Output:")
            out.append(".EX")
            out.extend(literal(b) for b in block)
            out.append(".EE")
        elif line.startswith("### "):
            close_entry()
            if not out[-1].startswith(".SS"):
                out.append(".PP")
            out.append(inline(line[4:]))
            out.append(".RS")
            in_entry = True
            paragraph = False
        elif line.startswith("## "):
            close_entry()
            out.append(".SS " + re.sub(r"\\f[BIR]", "", inline(line[3:])))
            paragraph = False
        elif line.startswith("|"):
            cells = [c.strip() for c in line.strip("|").split("|")]
            if not set("".join(cells)) <= set("-: ") and cells[0] not in ("gawk", "Type"):
                out.append(".TP")
                out.append(inline(cells[0]))
                out.append(inline(" ".join(cells[1:])))
            paragraph = False
        elif line.strip():
            start_paragraph()
            out.append(inline(line))
        elif out and not out[-1].startswith((".RS", ".SS")):
            paragraph = True
        i += 1
    close_entry()
    return "\n".join(out) + "\n"


def main():
    head_path, builtins_path, version, output = sys.argv[1:5]
    head = open(head_path).read().replace("@VERSION@", version)
    body = convert(open(builtins_path).read())
    tail = ".SH SEE ALSO\n.BR vexc (1),\n.BR vexrun (1),\n.BR vexbind (1),\n.BR awk (1)\n"
    open(output, "w").write(head + body + tail)


if __name__ == "__main__":
    main()
