#!/usr/bin/python3
"""Checks the driver's .ts files against the sources.

  check_translations.py <lupdate> <work dir> --options <lupdate options...>
                        --sources <files...> --ts <ts files...>

Each .ts file must be what lupdate makes of it from the sources (so no text
of the sources is missing and none is left over), every message must be
translated, and each translation must hold the same placeholders ("%1" to
"%9") as its text: a lost one would drop a path or a reason from the error.
"""
import difflib
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def split_args(argv):
    lupdate, work = argv[1], Path(argv[2])
    groups, current = {}, None
    for arg in argv[3:]:
        if arg in ('--options', '--sources', '--ts'):
            current = groups.setdefault(arg[2:], [])
        else:
            current.append(arg)
    return lupdate, work, groups.get('options', []), groups['sources'], groups['ts']


def placeholders(text):
    return sorted(set(re.findall(r'%[1-9]', text)))


def check(lupdate, work, options, sources, ts):
    problems = []
    fresh = work / Path(ts).name
    shutil.copyfile(ts, fresh)
    run = subprocess.run([lupdate, '-silent', *options, *sources, '-ts', str(fresh)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        return [f'lupdate failed ({run.returncode}): {run.stderr}']
    old = Path(ts).read_text(encoding='utf-8').splitlines(keepends=True)
    new = fresh.read_text(encoding='utf-8').splitlines(keepends=True)
    if old != new:
        problems.append(f'{ts} is not in step with the sources (cmake --build <build> --target '
                        f'update_translations, then translate):\n' + ''.join(difflib.unified_diff(old, new, ts, 'lupdate')))
    for context in ET.parse(ts).getroot().iter('context'):
        name = context.findtext('name')
        for message in context.iter('message'):
            source = message.findtext('source')
            translation = message.find('translation')
            kind = translation.get('type') if translation is not None else 'missing'
            text = translation.text or '' if translation is not None else ''
            if kind is not None or not text:
                problems.append(f'{name}: "{source}" is not translated ({kind or "empty"})')
            elif placeholders(text) != placeholders(source):
                problems.append(f'{name}: "{source}" has {placeholders(source)}, its translation "{text}" '
                                f'{placeholders(text)}')
    return problems


def main():
    lupdate, work, options, sources, ts_files = split_args(sys.argv)
    work.mkdir(parents=True, exist_ok=True)
    problems = [p for ts in ts_files for p in check(lupdate, work, options, sources, ts)]
    for problem in problems:
        print('FAIL:', problem, file=sys.stderr)
    print(f'{len(ts_files)} translation file(s) checked, {len(problems)} problem(s)')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
