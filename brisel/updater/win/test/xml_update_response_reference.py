#!/usr/bin/env python3
"""An independent reader of XML update responses, for the parser's tests.

Reads documents written by the test (each as "<length>\\n<UTF-8 bytes>\\n")
and writes, one line per document, "<index> <verdict>" where the verdict is
"malformed" (expat refuses the document), "none" (the element table refuses
it) or the parsed response, each text hex-encoded as UTF-8:
  requirements <platform> <arch> <min_os_version> apps <count>
  (app <id> <version> <run> <arguments> data <count> (<index> <text>)...)...
Element names are matched by their base name (the part after a prefix),
attributes by the name as written. The text of a data element is that of
all its descendants with runs of white space collapsed, since DOMs differ in
how they trim the white space around child nodes.
"""

import os
import re
import sys
from xml.dom import expatbuilder
from xml.parsers.expat import ExpatError


class Refused(Exception):
    pass


def base_name(element):
    return element.tagName.split(":")[-1]


def child_elements(element):
    return [c for c in element.childNodes if c.nodeType == c.ELEMENT_NODE]


def attribute(element, name):
    node = element.getAttributeNode(name)
    return None if node is None else node.value


def text_of(node):
    if node.nodeType in (node.TEXT_NODE, node.CDATA_SECTION_NODE):
        return node.data
    if node.nodeType in (node.ELEMENT_NODE, node.ENTITY_REFERENCE_NODE):
        return "".join(text_of(c) for c in node.childNodes)
    return ""


def collapse_white_space(text):
    """XML white space only: other spaces are text to every DOM."""
    return " ".join(p for p in re.split(r"[ \t\r\n]+", text) if p)


def is_valid_version(text):
    parts = text.split(".")
    if not text or any(not re.fullmatch(r"[0-9]+", p) for p in parts):
        return False
    if len(parts[0]) > 1 and parts[0][0] == "0":
        return False
    return all(int(p) <= 0xFFFFFFFF for p in parts)


def parse_children(element, handlers, response):
    for child in child_elements(element):
        handler = handlers.get(base_name(child))
        if handler:
            handler(child, response)


def handle_action(element, response):
    event = attribute(element, "event")
    if event is None:
        raise Refused()
    app = response["apps"][-1]
    if event == "install":
        if app["run"]:
            return
        run = attribute(element, "run")
        if not run:
            raise Refused()
        app["run"] = run
        arguments = attribute(element, "arguments")
        if arguments is not None:
            app["arguments"] = arguments
    elif event != "postinstall":
        raise Refused()


def handle_actions(element, response):
    parse_children(element, {"action": handle_action}, response)


def handle_manifest(element, response):
    version = attribute(element, "version")
    if version is not None and is_valid_version(version):
        response["apps"][-1]["version"] = version
    parse_children(element, {"actions": handle_actions}, response)


def handle_updatecheck(element, response):
    parse_children(element, {"manifest": handle_manifest}, response)


def handle_data(element, response):
    index = attribute(element, "index")
    if index is None:
        raise Refused()
    text = collapse_white_space(text_of(element))
    response["apps"][-1]["data"].append((index, text))


def handle_app(element, response):
    app_id = attribute(element, "appid")
    if app_id is None:
        raise Refused()
    response["apps"].append(
        {"id": app_id, "version": "", "run": "", "arguments": "", "data": []})
    parse_children(element, {"data": handle_data,
                             "updatecheck": handle_updatecheck}, response)


def handle_systemrequirements(element, response):
    for name in ("platform", "arch", "min_os_version"):
        value = attribute(element, name)
        if value is not None:
            response["requirements"][name] = value


def handle_response(element, response):
    if attribute(element, "protocol") != "3.0":
        raise Refused()
    parse_children(element, {"app": handle_app,
                             "systemrequirements": handle_systemrequirements},
                   response)


def hexed(text):
    return text.encode("utf-8").hex() or "-"


def verdict(document):
    try:
        dom = expatbuilder.parseString(document, namespaces=False)
    except (ExpatError, ValueError):
        return "malformed"
    response = {"requirements": {"platform": "", "arch": "",
                                 "min_os_version": ""}, "apps": []}
    root = dom.documentElement
    try:
        if base_name(root) == "response":
            handle_response(root, response)
    except Refused:
        return "none"
    requirements = response["requirements"]
    words = ["requirements", hexed(requirements["platform"]),
             hexed(requirements["arch"]),
             hexed(requirements["min_os_version"]), "apps",
             str(len(response["apps"]))]
    for app in response["apps"]:
        words += ["app", hexed(app["id"]), hexed(app["version"]),
                  hexed(app["run"]), hexed(app["arguments"]), "data",
                  str(len(app["data"]))]
        for index, text in app["data"]:
            words += [hexed(index), hexed(text)]
    return " ".join(words)


def main():
    source, output = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        blob = f.read()
    lines = []
    position = 0
    index = 0
    while position < len(blob):
        newline = blob.index(b"\n", position)
        length = int(blob[position:newline])
        document = blob[newline + 1:newline + 1 + length].decode("utf-8")
        position = newline + 1 + length + 1
        lines.append("%d %s\n" % (index, verdict(document)))
        index += 1
    partial = output + ".partial"
    with open(partial, "w") as f:
        f.writelines(lines)
    os.replace(partial, output)


if __name__ == "__main__":
    main()
