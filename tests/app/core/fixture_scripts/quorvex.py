"""Site scripts for the application's end-to-end tests.

A page link "<base>/watch/<name>" on the loopback server parses into one
medium whose streams are "<base>/media/v.mp4" (video) and "<base>/media/a.m4a"
(audio). The first download format of "<base>/watch/forbidden" names
"<base>/media/forbidden.mp4", which the test server refuses; later ones name
the video. "<base>/watch/login" answers that the site needs a login (10003,
with "<base>/login" to sign in at), "<base>/watch/relogin" the second login
case (100031). "<base>/watch/big<n>" parses as the clip with a description
of n KiB.
"""
import json

_asked = {}


def _base(link):
    return link.split("/watch", 1)[0]


def parse(text, result_path, error_path, proxy, cookies):
    base = _base(text)
    page = text.rsplit("/", 1)[-1]
    description = "d" * (int(page[3:]) * 1024) if page.startswith("big") else ""
    return json.dumps({
        "code": {"error": "0000", "source_url": text},
        "data": {
            "info": {"title": "Clip", "thumbnail": base + "/thumb.png",
                     "duration": "00:04", "view_count": "1", "publishedAt": "",
                     "description": description},
            "meta": {"title": "Clip"},
            "videos": [{"ext": "mp4", "fileSize": "30 KB", "url": base + "/media/v.mp4",
                        "origin_audio_url": base + "/media/a.m4a", "formatNote": "720p",
                        "hd": True, "standby_items": []}],
            "audios": [{"ext": "m4a", "fileSize": "60 KB", "url": base + "/media/a.m4a",
                        "formatNote": "128k", "hd": False}],
            "subtitles": [],
            "cookies": cookies,
        },
    })


def parseDownloadFormat(request, result_path, error_path, proxy):
    req = json.loads(request)
    source = req.get("sourceUrl", "")
    base = _base(source)
    info = {"ext": "mp4", "meta": json.dumps({"title": "Clip"})}
    login = {"/watch/login": "10003", "/watch/relogin": "100031"}
    for page, error in login.items():
        if source.endswith(page):
            return json.dumps({"ext": "", "param": req.get("param", ""), "duration": "",
                               "downloadInfo": {"code": {"error": error, "redirect_url": base + "/login"}}})
    if source.endswith("/watch/forbidden"):
        _asked[source] = _asked.get(source, 0) + 1
        name = "/media/forbidden.mp4" if _asked[source] == 1 else "/media/v.mp4"
        info.update(bit=2, video={"link": base + name, "quality": req.get("quality", 0)})
    elif req.get("filetpye") == 1:
        info.update(ext="m4a", bit=1, audio={"link": base + "/media/a.m4a", "quality": 128})
    else:
        info.update(bit=3, video={"link": base + "/media/v.mp4", "quality": req.get("quality", 0)},
                    audio={"link": base + "/media/a.m4a", "quality": 128})
    return json.dumps({"ext": info["ext"], "param": req.get("param", ""), "duration": "00:04",
                       "downloadInfo": info})


def getDefaultParams():
    return json.dumps({"PlaylistUrls": [], "MixedUrls": [], "CookiesTags": [["127.0.0.1", "LOGIN"]],
                       "SupportSites": ["127.0.0.1"], "SitesLoginUrl": []})


def test_host_reachable(host):
    return True
