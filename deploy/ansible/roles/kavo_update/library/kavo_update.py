#!/usr/bin/python3
# Runs a product's own update tool and turns its JSON documents into what
# Ansible expects of a module: `changed` only where the product changed,
# the plan of the merge as the diff, a failure where the tool failed. It
# reads nothing but the documents; the tool's lines for people come back
# as `log` for the report on the controller.

DOCUMENTATION = r"""
module: kavo_update
short_description: Update a KAVO product installation with its own tool
description:
  - Runs C(bin/update) of the product with C(--json) and reports its document.
  - In check mode an update is the tool's dry run (C(--dry-run --json)); with
    C(--diff) the plan (path and action, conflicts marked) is the diff.
options:
  product_folder: {description: The folder that holds bin/update., required: true, type: path}
  mode:
    description:
      - C(status) reads C(--status --json); C(plan) runs the dry run, also outside check mode;
        C(update) runs the update (the dry run in check mode); C(continue) runs C(--continue)
        once every waiting conflict has its resolved file; C(revert) runs C(--revert).
    choices: [status, plan, update, continue, revert]
    default: update
    type: str
  channel: {description: Passed as --channel when set., type: str, default: ""}
  timestamp: {description: Passed as --timestamp when not 0., type: int, default: 0}
  login:
    description: Log in with username and password (the installation has no stored login).
    type: bool
    default: false
  username: {description: The account's e-mail address, for a login., type: str, default: ""}
  password:
    description: The account's password, for a login; handed to the tool on its standard input.
    type: str
    default: ""
    no_log: true
  plan:
    description: The actions of the dry run before an update, the update's diff when the tool keeps none of its own.
    type: list
    elements: dict
    default: []
"""

import json
import os
import subprocess

from ansible.module_utils.basic import AnsibleModule

# What a document may hold; the tool's own are kilobytes.
MAX_DOCUMENT = 16 * 1024 * 1024
LOG_TAIL = 64 * 1024


def run_tool(module, args, password=None):
    """Runs ./update in the product's bin folder. Standard input is the
    password (for --password-stdin) or nothing, never the module's own."""
    folder = os.path.join(module.params["product_folder"], "bin")
    try:
        done = subprocess.run(
            ["./update"] + args,
            cwd=folder,
            input=(password + "\n").encode() if password is not None else b"",
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            check=False,
        )
    except OSError as e:
        module.fail_json(msg="cannot run %s/update: %s" % (folder, e))
    out = done.stdout[:MAX_DOCUMENT].decode("utf-8", "replace")
    err = done.stderr[-LOG_TAIL:].decode("utf-8", "replace")
    return done.returncode, out, err


def document_of(module, args, password=None):
    rc, out, err = run_tool(module, args, password)
    try:
        document = json.loads(out)
    except ValueError:
        module.fail_json(
            msg="./update %s gave no JSON document (status %d)" % (" ".join(args), rc),
            rc=rc,
            log=err,
        )
    if not isinstance(document, dict):
        module.fail_json(msg="./update %s gave a document that is not an object" % " ".join(args), rc=rc, log=err)
    return rc, document, err


def status(module):
    rc, document, err = document_of(module, ["--status", "--json"])
    if "error" in document:
        module.fail_json(msg=document["error"], rc=rc, state=document, log=err)
    return document


def waiting_conflicts(state):
    return [c["path"] for c in state.get("conflicts") or [] if not c.get("resolved")]


def run_options(module):
    args = []
    if module.params["channel"]:
        args += ["--channel", module.params["channel"]]
    if module.params["timestamp"]:
        args += ["--timestamp", str(module.params["timestamp"])]
    return args


def login_options(module):
    """The login's flags and the password for standard input, or none."""
    if not module.params["login"]:
        return [], None
    if not module.params["username"] or not module.params["password"]:
        module.fail_json(msg="a login needs username and password")
    return ["--username", module.params["username"], "--password-stdin"], module.params["password"]


def plan_text(header, actions):
    lines = [header]
    for a in actions:
        mark = "!" if a.get("action") == "conflict" else " "
        lines.append("%s %-8s  %s" % (mark, a.get("action"), a.get("path")))
    return "\n".join(lines) + "\n"


def held_text(document):
    """What a hold kept back, as the tool says it; none when it kept nothing back."""
    hold = document.get("hold")
    if not isinstance(hold, dict) or not isinstance(hold.get("newer_available"), int) or hold["newer_available"] < 1:
        return None
    details = [str(hold["reason"])] if hold.get("reason") else []
    if hold.get("until"):
        details.append("until %s" % hold["until"])
    return "held at %s%s: %d newer update(s) not applied" % (
        hold.get("level"),
        " (%s)" % ", ".join(details) if details else "",
        hold["newer_available"],
    )


def levels(document):
    return "level %s -> %s" % (document.get("from"), document.get("to"))


def plan(module, result):
    login, password = login_options(module)
    rc, document, err = document_of(module, ["--dry-run", "--json"] + run_options(module) + login, password)
    result.update(document=document, log=err, rc=rc)
    if "error" in document:
        module.fail_json(msg=document["error"], **result)
    actions = document.get("actions") or []
    conflicts = [a["path"] for a in actions if a.get("action") == "conflict"]
    pending = len(document.get("updates") or []) > 0
    held = held_text(document)
    result.update(
        result="would update" if pending else "held" if held else "up-to-date",
        held=held,
        updates=document.get("updates") or [],
        actions=actions,
        conflicts=conflicts,
        pending=pending,
    )
    if module._diff and pending:
        header = "%s: %s, %s, updates %s, %d path(s), %d conflict(s)" % (
            module.params["product_folder"],
            document.get("product"),
            levels(document),
            ", ".join(document.get("updates") or []),
            len(actions),
            len(conflicts),
        )
        result["diff"] = {"prepared": plan_text(header, actions)}
    return pending


def update(module, result):
    login, password = login_options(module)
    rc, document, err = document_of(module, ["--json"] + run_options(module) + login, password)
    # A tool that replaced itself updated nothing yet: the new one runs once
    # more, with the login the first run stored.
    if document.get("result") == "tool-updated":
        result["tool_updated"] = True
        rc, document, err = document_of(module, ["--json"] + run_options(module))
    outcome = document.get("result")
    held = held_text(document)
    # Nothing applied because of the hold is no failure: the host is held.
    if outcome == "up-to-date" and held:
        outcome = "held"
    result.update(
        held=held,
        document=document,
        log=err,
        rc=rc,
        result=outcome,
        updates=document.get("updates") or [],
        conflicts=document.get("conflicts") or [],
        backup=document.get("backup"),
        changed=outcome in ("updated", "conflicts"),
    )
    if outcome in ("updated", "conflicts") and module._diff:
        # The plan that was applied, where the tool keeps it with its runs;
        # otherwise what the run's document says.
        # Only for the diff: a state that cannot be read now must not turn
        # a good update into a failure, which could revert it.
        _, state, _ = run_tool(module, ["--status", "--json"])
        try:
            runs = json.loads(state).get("runs") or []
        except (ValueError, AttributeError):
            runs = []
        updates = [r for r in runs if isinstance(r, dict) and r.get("mode", "update") == "update"]
        recorded = updates[-1].get("actions") if updates else None
        actions = (
            (recorded if isinstance(recorded, list) else None)
            or module.params["plan"]
            or [{"path": p, "action": "conflict"} for p in result["conflicts"]]
        )
        header = "%s: %s, %s, updates %s" % (
            module.params["product_folder"],
            document.get("product"),
            levels(document),
            ", ".join(result["updates"]),
        )
        result["diff"] = {"prepared": plan_text(header, actions)}
    if outcome not in ("updated", "up-to-date", "conflicts", "held"):
        module.fail_json(msg=document.get("message") or "the update %s" % outcome, **result)


def continue_merge(module, result):
    state = status(module)
    waiting = [c["path"] for c in state.get("conflicts") or []]
    unresolved = waiting_conflicts(state)
    result.update(waiting=waiting, unresolved=unresolved)
    if not waiting or unresolved:
        # Nothing to do, or the tool would refuse: each file still needs its .final.
        return
    result["changed"] = True
    if module.check_mode:
        return
    rc, _, err = run_tool(module, ["--continue"])
    result.update(rc=rc, log=err)
    state = status(module)
    result.update(waiting=[c["path"] for c in state.get("conflicts") or []], unresolved=waiting_conflicts(state))
    if rc != 0:
        result["changed"] = False
        lines = [line for line in err.splitlines() if line.startswith("kavo-update: ")]
        module.fail_json(msg=lines[-1][len("kavo-update: ") :] if lines else "--continue failed", **result)


def revert(module, result):
    result["changed"] = True
    if module.check_mode:
        return
    rc, _, err = run_tool(module, ["--revert"])
    result.update(rc=rc, log=err)
    if rc != 0:
        result["changed"] = False
        lines = [line for line in err.splitlines() if line.startswith("kavo-update: ")]
        module.fail_json(msg=lines[-1][len("kavo-update: ") :] if lines else "--revert failed", **result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            product_folder=dict(type="path", required=True),
            mode=dict(type="str", default="update", choices=["status", "plan", "update", "continue", "revert"]),
            channel=dict(type="str", default=""),
            timestamp=dict(type="int", default=0),
            login=dict(type="bool", default=False),
            username=dict(type="str", default=""),
            password=dict(type="str", default="", no_log=True),
            plan=dict(type="list", elements="dict", default=[]),
        ),
        supports_check_mode=True,
    )
    tool = os.path.join(module.params["product_folder"], "bin", "update")
    if not os.path.isfile(tool) or not os.access(tool, os.X_OK):
        module.fail_json(msg="%s is missing: install the tool into the product first" % tool)
    result = dict(changed=False)
    mode = module.params["mode"]
    if mode == "status":
        state = status(module)
        result.update(state=state, waiting=waiting_conflicts(state))
    elif mode == "plan" or (mode == "update" and module.check_mode):
        result["changed"] = plan(module, result) and module.check_mode
    elif mode == "update":
        update(module, result)
    elif mode == "continue":
        continue_merge(module, result)
    else:
        revert(module, result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
