#!/usr/bin/env python3
"""Lays out the real store files of one agent folder under a private home.

    fixtures.py FIXTURES_DIR AGENT HOME PROJECT

Every file of FIXTURES_DIR/AGENT is placed where the agent itself keeps it
(so a file added later joins without a change here). Files whose records
name a working directory are moved into PROJECT the way the tests move them:
the copy names PROJECT wherever the original named its directory. Everything
else is copied byte for byte. Prints one line per placed file.
"""
import json
import os
import re
import sys

fixtures, agent, home, project = sys.argv[1:5]
src_dir = os.path.join(fixtures, agent)
CWD = re.compile(rb'"cwd" *: *"([^"\\]+)"')


def original_name(name):
    return name[name.rfind("__") + 2:] if "__" in name else name


def put(data, *parts):
    dst = os.path.join(*parts)
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    if os.path.exists(dst):
        raise SystemExit(f"two fixtures land on {dst}")
    with open(dst, "wb") as f:
        f.write(data)
    print(os.path.relpath(dst, home))


def moved(data):
    """The file with its first working directory replaced by the project."""
    m = CWD.search(data)
    if not m:
        return data
    return data.replace(m.group(1), project.encode())


def first_json(data):
    try:
        return json.loads(data.split(b"\n", 1)[0])
    except ValueError:
        return {}


def claude_folder(path):
    return "".join(c if c.isalnum() or c == "-" else "-" for c in path)


def pi_folder(path):
    return "--" + "".join("-" if c in "/\\:" else c for c in path.lstrip("/\\")) + "--"


def qwen_folder(path):
    return "".join(c if c.isascii() and c.isalnum() else ("--" if ord(c) > 0xFFFF else "-") for c in path)


def gemini_name(doc, ext):
    t = doc.get("startTime", "")[:16].replace(":", "-")
    return f"session-{t}-{doc.get('sessionId', '')[:8]}{ext}"


def file_uri(path):
    return "file://" + path


names = sorted(n for n in os.listdir(src_dir) if os.path.isfile(os.path.join(src_dir, n)))
for name in names:
    with open(os.path.join(src_dir, name), "rb") as f:
        data = f.read()
    orig = original_name(name)
    if agent == "claude-code":
        folder = os.path.join(home, ".claude", "projects", claude_folder(project))
        parts = name.split("__")
        if "subagents" in parts[:-1]:
            at = parts.index("subagents")
            put(data, folder, parts[at - 1], "subagents", parts[-1])
        elif os.path.exists(os.path.join(folder, orig)):
            put(data, folder, name)
        else:
            put(data, folder, orig)
    elif agent == "codex":
        put(moved(data), home, ".codex", "sessions", "2025", "01", "01", orig)
    elif agent == "copilot-cli":
        head = first_json(data)
        sid = head.get("data", {}).get("sessionId") if isinstance(head.get("data"), dict) else None
        if orig.endswith(".jsonl") and sid:
            put(moved(data), home, ".copilot", "session-state", sid, "events.jsonl")
        else:
            put(moved(data), home, ".copilot", "session-state", orig)
    elif agent == "copilot-vscode-chat":
        ws = os.path.join(home, ".config", "Code", "User", "workspaceStorage", "ws-fixtures")
        doc = first_json(data) if orig.endswith(".jsonl") else json.loads(data)
        sid = (doc.get("v") or {}).get("sessionId") if orig.endswith(".jsonl") else doc.get("sessionId")
        put(data, ws, "chatSessions", (sid or os.path.splitext(orig)[0]) + os.path.splitext(orig)[1])
        if not os.path.exists(os.path.join(ws, "workspace.json")):
            put(json.dumps({"folder": file_uri(project)}).encode(), ws, "workspace.json")
    elif agent == "cursor-ide":
        ws = os.path.join(home, ".config", "Cursor", "User", "workspaceStorage", "ws-" + os.path.splitext(orig)[0])
        put(data, ws, orig)
        put(json.dumps({"folder": file_uri(project)}).encode(), ws, "workspace.json")
    elif agent == "gemini":
        chats = os.path.join(home, ".gemini", "tmp", "project")
        if not os.path.exists(os.path.join(chats, ".project_root")):
            put((project + "\n").encode(), chats, ".project_root")
        if orig == "logs.json":
            put(data, chats, "logs.json")
        elif orig.endswith(".jsonl"):
            put(data, chats, "chats", gemini_name(first_json(data), ".jsonl"))
        else:
            put(data, chats, "chats", gemini_name(json.loads(data), ".json"))
    elif agent == "pi":
        put(moved(data), home, ".pi", "agent", "sessions", pi_folder(project), orig)
    elif agent == "qwen-code":
        doc = first_json(data)
        sid = doc.get("sessionId") or os.path.splitext(orig)[0]
        put(moved(data), home, ".qwen", "projects", qwen_folder(project), "chats", sid + ".jsonl")
    else:
        raise SystemExit(f"no store layout for fixtures of {agent}")
