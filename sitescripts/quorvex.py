"""Fetchora's site scripts: what the engine calls to read a page.

The engine calls the four functions below with texts and reads texts back:
parse (a page link or keywords -> ParseResultDocument), parseDownloadFormat
(a ParseRequestDocument -> DownloadFormatDocument), getDefaultParams (the
site lists) and test_host_reachable. Extraction is yt-dlp's; the documents
are built in the jsonformat package.
"""
import json
import re
import socket
import threading

import yt_dlp

import jsonformat

# Hits per search page; the next page asks for this many more.
SEARCH_PAGE = 20
SEARCH_PREFIX = "ytsearch"

PLAYLIST_URLS = [["list="], ["/playlist"], ["/channel/"], ["/user/"], ["/c/"], ["/@"]]
MIXED_URLS = [["watch?", "list="]]
COOKIES_TAGS = [
    ["youtube.com", "LOGIN_INFO"],
    ["vimeo.com", "vimeo"],
    ["dailymotion.com", "sessionid"],
    ["soundcloud.com", "oauth_token"],
    ["bilibili.com", "SESSDATA"],
    ["nicovideo.jp", "user_session"],
]
SUPPORT_SITES = [
    "youtube.com", "youtu.be", "vimeo.com", "dailymotion.com", "soundcloud.com",
    "bilibili.com", "nicovideo.jp", "twitch.tv", "bandcamp.com", "archive.org",
]
SITES_LOGIN_URL = [
    ["youtube.com", "https://accounts.google.com/ServiceLogin?service=youtube"],
    ["vimeo.com", "https://vimeo.com/log_in"],
    ["dailymotion.com", "https://www.dailymotion.com/signin"],
    ["soundcloud.com", "https://soundcloud.com/signin"],
    ["bilibili.com", "https://passport.bilibili.com/login"],
    ["nicovideo.jp", "https://account.nicovideo.jp/login"],
]

_LINK = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
_SEARCH = re.compile(r"^([a-z]+search)(\d*):(.*)$", re.S)
_LOGIN_HINTS = re.compile(
    r"HTTP Error 401|log ?in|sign ?in|--cookies|registered users|members[- ]only", re.I)


class _Silent:
    """yt-dlp's messages go nowhere; its failures come back as exceptions."""

    def debug(self, msg):
        pass

    info = warning = error = debug


def _options(proxy, cookies):
    options = {
        "quiet": True,
        "no_warnings": True,
        "skip_download": True,
        "noplaylist": True,
        "extract_flat": "in_playlist",
        "socket_timeout": 15,
        "cachedir": False,
        "logger": _Silent(),
    }
    if proxy:
        options["proxy"] = proxy if "://" in proxy else "http://" + proxy
    if cookies:
        options["http_headers"] = {"Cookie": cookies}
    return options


# One extractor object per engine worker thread, kept while the proxy and
# cookie text stay the same: a new one per call costs its set-up each time
# and leaves reference cycles behind that make the process grow.
_local = threading.local()


def _extract(target, proxy, cookies):
    key = (proxy, cookies)
    ydl = getattr(_local, "ydl", None)
    if ydl is None or _local.key != key:
        ydl = yt_dlp.YoutubeDL(_options(proxy, cookies))
        _local.ydl, _local.key = ydl, key
    try:
        return ydl.extract_info(target, download=False)
    except BaseException:
        # A failed extraction may leave state behind: the next call starts afresh.
        _local.ydl = None
        raise


def _login_url(link):
    for site, url in SITES_LOGIN_URL:
        if site in link:
            return url
    return ""


def _needs_login(error):
    return bool(_LOGIN_HINTS.search(str(error)))


def _search_target(text):
    """(yt-dlp target, first hit of this page, next page text) of a search."""
    match = _SEARCH.match(text)
    if match:
        prefix, count, words = match.group(1), match.group(2), match.group(3)
        count = int(count) if count else SEARCH_PAGE
    else:
        prefix, count, words = SEARCH_PREFIX, SEARCH_PAGE, text
    target = "%s%d:%s" % (prefix, count, words)
    return target, max(count - SEARCH_PAGE, 0), "%s%d:%s" % (prefix, count + SEARCH_PAGE, words)


def _message(error):
    """yt-dlp's error text without its advice to file a report."""
    return str(error).split("; please report this issue", 1)[0]


def _write(path, text):
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError:
        pass


def parse(text, result_path, error_path, proxy, cookies):
    """A page link (one medium or a list) or keywords (a search page)."""
    text = text.strip()
    try:
        if _LINK.match(text):
            info = _extract(text, proxy, cookies)
            first, next_page = 0, ""
        else:
            target, first, next_page = _search_target(text)
            info = _extract(target, proxy, cookies)
        if info.get("_type") in ("playlist", "multi_video") or "entries" in info:
            doc = jsonformat.list_document(info, text, first, next_page)
        else:
            doc = jsonformat.media_document(info, text)
    except Exception as error:  # yt-dlp raises many kinds; each is an answer
        if _needs_login(error):
            doc = jsonformat.login_document(text, _login_url(text))
        else:
            _write(error_path, _message(error))
            return ""
    answer = jsonformat.dumps(doc)
    _write(result_path, answer)
    return answer


def parseDownloadFormat(request, result_path, error_path, proxy):
    """The links of the chosen quality of one medium."""
    try:
        req = json.loads(request)
    except ValueError as error:
        _write(error_path, str(error))
        return ""
    source = req.get("sourceUrl", "")
    try:
        info = _extract(source, proxy, req.get("cookiesfile", ""))
        if info.get("_type") in ("playlist", "multi_video") or "entries" in info:
            raise ValueError("not a single medium: " + source)
        doc = jsonformat.download_format_document(info, req)
    except Exception as error:
        _write(error_path, _message(error))
        if _needs_login(error):
            doc = jsonformat.download_failure_document(req, "10003", _login_url(source))
        else:
            doc = jsonformat.download_failure_document(req, "10002", "", _message(error))
    answer = jsonformat.dumps(doc)
    _write(result_path, answer)
    return answer


def getDefaultParams():
    return json.dumps({
        "PlaylistUrls": PLAYLIST_URLS,
        "MixedUrls": MIXED_URLS,
        "CookiesTags": COOKIES_TAGS,
        "SupportSites": SUPPORT_SITES,
        "SitesLoginUrl": SITES_LOGIN_URL,
    })


def test_host_reachable(host):
    """True when a connection to the host (default: the main site) opens."""
    host = host or "www.youtube.com"
    try:
        with socket.create_connection((host, 443), timeout=5):
            return True
    except OSError:
        return False
