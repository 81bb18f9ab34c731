"""Test stand-in for the site scripts: the input picks the behaviour.

parse inputs: "ok..." answers a document that echoes its arguments, "short"
answers 20 bytes, "raise:<text>" writes <text> to the error file and raises,
"429" writes a rate-limit error, "login" answers the login document,
"hang" loops until interrupted (after writing "started" to the result file),
"sleep" sleeps for an hour and "silent:<url>" waits for the answer of a
server that never gives one (both after writing "started"),
"sockettimeout" answers the interpreter's default socket timeout,
"nontext" answers a number, "rebind" replaces this module's parse with one
that answers nothing, "syspath" answers the module path list, "spew" prints
far more than a log should take to both of its outputs, and answers.
"""
import json
import socket
import sys
import time
import urllib.request


def _started(result_path):
    with open(result_path, "w") as f:
        f.write("started")


def _hang(result_path):
    _started(result_path)
    while True:
        time.sleep(0.005)


def _stuck(text, result_path):
    """Blocks where the interpreter's asynchronous interrupt cannot reach."""
    if text == "sleep":
        _started(result_path)
        time.sleep(3600)
        return True
    if text.startswith("silent:"):
        _started(result_path)
        urllib.request.urlopen(text[len("silent:"):]).read()
        return True
    return False


def _broken_parse(*args):
    return ""


def parse(text, result_path, error_path, proxy, cookies):
    if text.startswith("ok"):
        return json.dumps({"code": {"error": "0000", "source_url": text},
                           "data": {"input": text, "proxy": proxy, "cookies": cookies}})
    if text == "short":
        return "x" * 20
    if text.startswith("raise:"):
        with open(error_path, "w") as f:
            f.write(text[len("raise:"):])
        raise RuntimeError("fixture failure")
    if text == "429":
        with open(error_path, "w") as f:
            f.write("ERROR: Unable to download webpage: HTTP Error 429: Too Many Requests")
        return ""
    if text == "login":
        return json.dumps({"code": {"error": "10003", "redirect_url": "http://127.0.0.1/login",
                                    "source_url": text}, "data": {}})
    if text == "hang":
        _hang(result_path)
    if _stuck(text, result_path):
        return ""
    if text == "sockettimeout":
        return json.dumps({"code": {"error": "0000"},
                           "data": {"timeout": socket.getdefaulttimeout()}})
    if text == "nontext":
        return 12345
    if text == "rebind":
        globals()["parse"] = _broken_parse
        return json.dumps({"code": {"error": "0000"}, "data": {"rebound": True}})
    if text == "spew":
        sys.stderr.write("spew error\n")
        sys.stdout.write("spew " + "o" * (8 << 20) + "\n")
        for i in range(200000):
            print("spew line", i)
        sys.stderr.write("spew error\n" * 100000)
        return json.dumps({"code": {"error": "0000"}, "data": {"spewed": True}})
    if text == "syspath":
        return json.dumps({"code": {"error": "0000"}, "data": {"path": sys.path}})
    return ""


def parseDownloadFormat(request, result_path, error_path, proxy):
    req = json.loads(request)
    source = req.get("sourceUrl", "")
    if source == "empty":
        return ""
    if source == "raise":
        raise RuntimeError("fixture failure")
    if source == "hang":
        _hang(result_path)
    if _stuck(source, result_path):
        return ""
    return json.dumps({"ext": "mp4", "param": req.get("param", ""), "request": req})


def getDefaultParams():
    return json.dumps({
        "PlaylistUrls": [["list=", "watch"], [""]],
        "MixedUrls": [["mixed"]],
        "CookiesTags": [["site.example", "SID"], ["a", "b", "c"]],
        "SupportSites": ["site.example", ""],
        "SitesLoginUrl": [["site.example", "http://127.0.0.1/login"]],
    })


def test_host_reachable(host):
    return host == ""
