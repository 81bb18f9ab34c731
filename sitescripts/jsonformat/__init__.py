"""Documents of Fetchora's site scripts, built from yt-dlp's info dictionaries.

Every value the application shows is a display text: durations as "mm:ss" or
"h:mm:ss", counts and sizes as short texts, dates as "YYYY-MM-DD".
"""
import datetime
import json

OK = "0000"


def dumps(doc):
    return json.dumps(doc, ensure_ascii=False)


def duration_text(seconds):
    if seconds is None or seconds == "":
        return ""
    try:
        total = int(float(seconds))
    except (TypeError, ValueError):
        return ""
    hours, rest = divmod(max(total, 0), 3600)
    minutes, secs = divmod(rest, 60)
    if hours:
        return "%d:%02d:%02d" % (hours, minutes, secs)
    return "%02d:%02d" % (minutes, secs)


def count_text(count):
    return "" if count is None else str(int(count))


def size_text(size):
    if not size:
        return ""
    size = float(size)
    for unit in ("B", "KB", "MB", "GB"):
        if size < 1024 or unit == "GB":
            return ("%d%s" % (size, unit)) if unit == "B" else ("%.1f%s" % (size, unit))
        size /= 1024
    return ""


def date_text(info):
    day = info.get("upload_date") or info.get("release_date")
    if day and len(day) == 8 and day.isdigit():
        return "%s-%s-%s" % (day[:4], day[4:6], day[6:])
    stamp = info.get("timestamp") or info.get("release_timestamp")
    if stamp:
        when = datetime.datetime.fromtimestamp(int(stamp), datetime.timezone.utc)
        return when.strftime("%Y-%m-%d")
    return ""


def _text(value):
    return "" if value is None else str(value)


def _thumbnail(info):
    if info.get("thumbnail"):
        return info["thumbnail"]
    thumbs = info.get("thumbnails") or []
    return thumbs[-1].get("url", "") if thumbs else ""


def _protocol_ext(fmt):
    protocol = fmt.get("protocol") or ""
    if protocol.startswith("m3u8"):
        return "m3u8"
    if protocol.startswith("http_dash_segments"):
        return "mpd"
    return _text(fmt.get("ext"))


def _link(fmt):
    if (fmt.get("protocol") or "").startswith("http_dash_segments"):
        return _text(fmt.get("manifest_url") or fmt.get("url"))
    return _text(fmt.get("url"))


def _is_audio_only(fmt):
    # An <audio> element or a link served as audio/* is known only to have no
    # picture: its codec is not named, and its sound is the whole medium.
    return fmt.get("vcodec") == "none" and fmt.get("acodec") != "none"


def _is_video(fmt):
    return fmt.get("vcodec") != "none"


def _formats(info):
    formats = [f for f in (info.get("formats") or []) if f.get("url")]
    if not formats and info.get("url"):
        formats = [info]
    return formats


def _height(fmt):
    return int(fmt.get("height") or 0)


def _abr(fmt):
    return int(round(float(fmt.get("abr") or fmt.get("tbr") or 0)))


def _best_audio(formats):
    audios = [f for f in formats if _is_audio_only(f)]
    return max(audios, key=_abr) if audios else None


def _info(info):
    return {
        "title": _text(info.get("title")),
        "thumbnail": _text(_thumbnail(info)),
        "description": _text(info.get("description")),
        "duration": duration_text(info.get("duration")),
        "view_count": count_text(info.get("view_count")),
        "publishedAt": date_text(info),
    }


def _meta(info):
    meta = {"title": info.get("title"), "artist": info.get("uploader") or info.get("artist"),
            "date": date_text(info)}
    return {key: _text(value) for key, value in meta.items() if value}


def _video_rows(formats):
    best_audio = _best_audio(formats)
    groups = {}
    for fmt in formats:  # yt-dlp sorts worst first: the last of a height is its best
        if _is_video(fmt):
            groups.setdefault(_height(fmt), []).append(fmt)
    rows = []
    for height in sorted(groups, reverse=True):
        group = groups[height]
        best = group[-1]
        audio_url = ""
        if best.get("acodec") == "none" and best_audio is not None:
            audio_url = _link(best_audio)
        rows.append({
            "ext": _protocol_ext(best),
            "fileSize": size_text(best.get("filesize") or best.get("filesize_approx")),
            "url": _link(best),
            "origin_audio_url": audio_url,
            "formatNote": "%dp" % height if height else "",
            "hd": height >= 720,
            "standby_items": [{"url": _link(f)} for f in reversed(group[:-1])],
        })
    return rows


def _audio_rows(formats):
    groups = {}
    for fmt in formats:
        if _is_audio_only(fmt):
            groups[_abr(fmt)] = fmt  # the later (better) one of a bit rate wins
    return [{
        "ext": _protocol_ext(fmt),
        "fileSize": size_text(fmt.get("filesize") or fmt.get("filesize_approx")),
        "url": _link(fmt),
        "formatNote": "%dk" % abr if abr else "",
        "hd": abr >= 256,
    } for abr, fmt in sorted(groups.items(), reverse=True)]


def _subtitle_rows(info):
    rows = []
    for lang, tracks in sorted((info.get("subtitles") or {}).items()):
        if not tracks:
            continue
        track = next((t for t in tracks if t.get("ext") == "vtt"), tracks[0])
        rows.append({"abbr": lang, "showname": _text(track.get("name") or lang),
                     "url": _text(track.get("url"))})
    return rows


def _page_medium(info):
    """The info of a page's one medium, named after the page.

    yt-dlp numbers the media it finds embedded in a page ("Title (1)", id
    "page-1") and hands the first one back alone when there is no other:
    that one is the page's own medium and keeps the page's title.
    """
    title = _text(info.get("title"))
    if (title.endswith(" (1)") and _text(info.get("id")).endswith("-1")
            and info.get("_type") not in ("playlist", "multi_video")
            and not info.get("playlist_index")):
        return dict(info, title=title[:-len(" (1)")])
    return info


def media_document(info, source_url):
    info = _page_medium(info)
    formats = _formats(info)
    return {
        "code": {"error": OK, "source_url": _text(info.get("webpage_url") or source_url)},
        "data": {
            "info": _info(info),
            "meta": _meta(info),
            "videos": _video_rows(formats),
            "audios": _audio_rows(formats),
            "subtitles": _subtitle_rows(info),
        },
    }


def _entry_link(entry, pages):
    """Where a list entry's own medium is read from.

    Media embedded in the listed page name that page as theirs: the hit then
    links the medium itself, so that choosing it gives that medium and not
    the whole page again.
    """
    page = _text(entry.get("webpage_url"))
    if page and page not in pages:
        return page
    own = _text(entry.get("url"))
    if not own:
        formats = _formats(entry)
        own = _link(formats[-1]) if formats else ""
    return own or page


def list_document(info, source_url, first, next_page):
    entries = [entry for entry in list(info.get("entries") or []) if entry]
    pages = {source_url, _text(info.get("webpage_url")), _text(info.get("original_url"))}
    pages.discard("")
    items = []
    for entry in entries[first:]:
        item = _info(entry)
        if len(entries) == 1 and info.get("title"):
            # A list of one is the page's medium: the page's title, not "(1)".
            item["title"] = _text(info.get("title"))
        item["url"] = _entry_link(entry, pages)
        items.append(item)
    return {
        "code": {"error": OK, "source_url": source_url},
        "data": {"items": items, "next_page": next_page if items else ""},
    }


def login_document(source_url, redirect_url):
    return {
        "code": {"error": "10003", "redirect_url": redirect_url, "source_url": source_url},
        "data": {},
    }


def _pick(formats, key, wanted):
    """The best format whose key is at most wanted, else the smallest above."""
    below = [f for f in formats if key(f) <= wanted]
    if below:
        top = max(key(f) for f in below)
        return [f for f in below if key(f) == top][-1]
    low = min(key(f) for f in formats)
    return [f for f in formats if key(f) == low][-1]


def download_format_document(info, req):
    info = _page_medium(info)
    formats = _formats(info)
    if not formats:
        raise ValueError("no media found")
    wanted = int(req.get("quality") or 0)
    video = {"link": "", "quality": 0}
    audio = {"link": "", "quality": 0}
    if int(req.get("filetpye") or 2) == 1:
        audios = [f for f in formats if _is_audio_only(f)]
        chosen = _pick(audios, _abr, wanted) if audios else formats[-1]
        audio = {"link": _link(chosen), "quality": _abr(chosen)}
        bit = 1
    else:
        videos = [f for f in formats if _is_video(f)] or formats
        chosen = _pick(videos, _height, wanted if wanted > 0 else 1 << 30)
        video = {"link": _link(chosen), "quality": _height(chosen)}
        bit = 2
        best_audio = _best_audio(formats)
        if chosen.get("acodec") == "none" and best_audio is not None:
            audio = {"link": _link(best_audio), "quality": _abr(best_audio)}
            bit |= 1
    ext = _protocol_ext(chosen) or "mp4"
    return {
        "ext": ext,
        "param": _text(req.get("param")),
        "duration": duration_text(info.get("duration")),
        "downloadInfo": {
            "code": {"error": OK},
            "ext": ext,
            "bit": bit,
            "video": video,
            "audio": audio,
            "meta": dumps(_meta(info)),
        },
    }


def download_failure_document(req, code, redirect_url, message=""):
    return {
        "ext": "",
        "param": _text(req.get("param")),
        "duration": "",
        "downloadInfo": {
            "code": {"error": code, "redirect_url": redirect_url, "msg": message},
            "ext": "",
            "bit": 0,
            "video": {"link": "", "quality": 0},
            "audio": {"link": "", "quality": 0},
            "meta": "",
        },
    }
