"""Evaluates JavaScript in the program's page through WebKit's remote inspector (tests only).

The program is started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT; the inspector lists the
page at http://127.0.0.1:PORT/ and speaks its protocol over a WebSocket, where every command for
the page travels wrapped in Target.sendMessageToTarget.
"""
import json
import re
import time
import urllib.request

import websocket


class InspectorError(Exception):
    pass


class Page:
    def __init__(self, port: int, timeout: float = 20.0):
        deadline = time.monotonic() + timeout
        path = None
        while path is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=2) as r:
                    listing = r.read().decode("utf-8", "replace")
                m = re.search(r"ws=' \+ window\.location\.host \+ '(/socket/[^']+)'", listing)
                if m:
                    path = m.group(1)
            except OSError:
                pass
            if path is None:
                if time.monotonic() > deadline:
                    raise InspectorError("the page never showed up in the inspector")
                time.sleep(0.2)
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{port}{path}", timeout=timeout)
        self.next_id = 1
        self.target = None
        while self.target is None:
            msg = self._recv(deadline)
            if msg.get("method") == "Target.targetCreated":
                info = msg["params"]["targetInfo"]
                if info.get("type") == "page":
                    self.target = info["targetId"]
        self._call("Runtime.enable", {}, deadline)
        # The page may still be on its way in; globals set before it loads would be lost.
        while self.value("document.readyState + ' ' + location.href") != "complete tolvera://app/":
            if time.monotonic() > deadline:
                raise InspectorError("the page did not finish loading")
            time.sleep(0.1)

    def value(self, expression: str, timeout: float = 10.0):
        """The value of a synchronous expression."""
        return self._call("Runtime.evaluate", {"expression": expression, "returnByValue": True},
                          time.monotonic() + timeout).get("value")

    def _recv(self, deadline: float) -> dict:
        left = deadline - time.monotonic()
        if left <= 0:
            raise InspectorError("no answer from the inspector in time")
        self.ws.settimeout(left)
        return json.loads(self.ws.recv())

    def _call(self, method: str, params: dict, deadline: float) -> dict:
        inner_id = self.next_id
        self.next_id += 1
        inner = {"id": inner_id, "method": method, "params": params}
        self.ws.send(json.dumps({"id": self.next_id, "method": "Target.sendMessageToTarget",
                                 "params": {"targetId": self.target, "message": json.dumps(inner)}}))
        self.next_id += 1
        while True:
            msg = self._recv(deadline)
            if msg.get("method") != "Target.dispatchMessageFromTarget":
                continue
            reply = json.loads(msg["params"]["message"])
            if reply.get("id") != inner_id:
                continue
            if "error" in reply:
                raise InspectorError(str(reply["error"]))
            result = reply.get("result", {})
            if result.get("wasThrown"):
                raise InspectorError(result["result"].get("description", "exception"))
            return result.get("result", {})

    def evaluate(self, expression: str, timeout: float = 10.0):
        """The value of the expression, awaited when it is a promise; a rejection raises.

        The result is parked in a global of the page and read back by value: the inspector's own
        promise waiting is unreliable for promises created by the first evaluation.
        """
        deadline = time.monotonic() + timeout
        key = f"k{self.next_id}"
        self._call("Runtime.evaluate", {"expression": (
            "(globalThis.__smoke ??= {}, Promise.resolve().then(() => (" + expression + "))"
            f".then(v => {{ __smoke.{key} = {{ok: true, v: JSON.stringify(v === undefined ? null : v)}}; }},"
            f" e => {{ __smoke.{key} = {{ok: false, v: String(e && e.message || e)}}; }}), true)"),
            "returnByValue": True}, deadline)
        while True:
            got = self._call("Runtime.evaluate", {"expression": f"JSON.stringify(globalThis.__smoke?.{key} ?? null)",
                                                  "returnByValue": True}, deadline).get("value")
            parked = json.loads(got) if got else None
            if parked:
                if not parked["ok"]:
                    raise InspectorError(parked["v"])
                return json.loads(parked["v"])
            if time.monotonic() > deadline:
                raise InspectorError("no result in time")
            time.sleep(0.02)

    def close(self):
        self.ws.close()
