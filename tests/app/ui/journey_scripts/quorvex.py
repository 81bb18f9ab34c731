"""Test site scripts for the application's journey: a page link on the
loopback server is one medium whose only video is the page's "clip.mp4"."""
import json


def _base(link):
    return link.rsplit("/", 1)[0]


def parse(text, result_path, error_path, proxy, cookies):
    if not text.startswith("http://127.0.0.1"):
        return ""
    clip = _base(text) + "/clip.mp4"
    return json.dumps({
        "code": {"error": "0000", "source_url": text},
        "data": {
            "info": {"title": "Journey clip", "thumbnail": "", "description": "A clip on the loopback server",
                     "duration": "00:04", "view_count": "3", "publishedAt": "2024-06-01"},
            "meta": {"title": "Journey clip"},
            "videos": [{"ext": "mp4", "fileSize": "30 KB", "url": clip, "origin_audio_url": "",
                        "formatNote": "120p", "hd": False, "standby_items": []}],
            "audios": [],
            "subtitles": [],
        },
    })


def parseDownloadFormat(request, result_path, error_path, proxy):
    req = json.loads(request)
    return json.dumps({"ext": "", "param": req.get("param", ""), "duration": "",
                       "downloadInfo": {"code": {"error": "10002"}}})


def getDefaultParams():
    return json.dumps({"PlaylistUrls": [], "MixedUrls": [], "CookiesTags": [], "SupportSites": ["127.0.0.1"],
                       "SitesLoginUrl": []})


def test_host_reachable(host):
    return True
