#!/usr/bin/env python3
"""Makes the zip archives of the zip-name detection tests.

Usage: make_zip_fixtures.py OUTPUT_DIR

Each archive is written by python3's zipfile. Two store their names as raw
CP932 and CP866 bytes without the UTF-8 flag, as archivers of those locales
do; one has UTF-8 names with the flag, one plain ASCII names.
"""
import os
import sys
import zipfile

CP932_NAMES = [
    '資料/', '資料/報告書_2024年度.xlsx', '資料/会議の議事録.docx',
    '写真/京都旅行/金閣寺.jpg', '写真/京都旅行/清水寺.jpg', '説明書.txt',
    'プログラム/設定ファイル.ini', '①はじめに.txt',
]
CP866_NAMES = [
    'Документы/', 'Документы/Отчёт за март.doc',
    'Документы/Договор поставки.pdf', 'Фотографии/Москва зимой.jpg',
    'Фотографии/Санкт-Петербург.jpg', 'Прочти меня.txt',
    'Программа/настройки.ini',
]
UTF8_NAMES = ['données/café.txt', 'данные/отчёт.doc', '数据/报告.pdf']
ASCII_NAMES = ['readme.txt', 'docs/', 'docs/setup.ini']


class RawNameInfo(zipfile.ZipInfo):
    """Stores the name in a legacy code page, with no UTF-8 flag."""

    name_encoding = 'utf-8'

    def _encodeFilenameFlags(self):
        if self.name_encoding == 'utf-8':
            return super()._encodeFilenameFlags()
        return self.filename.encode(self.name_encoding), \
            self.flag_bits & ~0x800


def write_archive(path, names, encoding):
    with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as archive:
        for name in names:
            info = RawNameInfo(name, date_time=(2024, 3, 1, 12, 0, 0))
            info.name_encoding = encoding
            data = b'' if name.endswith('/') else name.encode('utf-8') * 3
            if name.endswith('/'):
                info.external_attr = 0o40755 << 16 | 0x10
            archive.writestr(info, data)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_archive(os.path.join(out, 'cp932_names.zip'), CP932_NAMES, 'cp932')
    write_archive(os.path.join(out, 'cp866_names.zip'), CP866_NAMES, 'cp866')
    write_archive(os.path.join(out, 'utf8_names.zip'), UTF8_NAMES, 'utf-8')
    write_archive(os.path.join(out, 'ascii_names.zip'), ASCII_NAMES, 'ascii')
    with open(os.path.join(out, 'stamp'), 'w'):
        pass


if __name__ == '__main__':
    main()
