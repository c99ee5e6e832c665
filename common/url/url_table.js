// Writes url_table.inc: addresses and what the browsers' URL parser makes of
// them, with Node's built-in URL as the reference. Run it again after
// changing the inputs:  node common/url/url_table.js > common/url/url_table.inc
'use strict';

const inputs = [
  // community addresses as typed (with https:// put in front when missing)
  'https://tavro.example.org', 'https://Tavro.Example.ORG/', 'https://example.org:8443/community',
  'http://127.0.0.1:8080', 'http://localhost:3000/', 'https://example.org/path/', 'https://example.org?x=1',
  'https://exa mple.org', 'https://example.org:99999', 'https://example.org:', 'https://:443',
  'https://user:pass@example.org', 'https://example.org/a/b/', 'https://community.example.org:443/tavro',
  // ports
  'http://example.com:80/', 'https://example.com:443', 'http://example.com:443/', 'https://example.com:80',
  'http://example.com:0', 'http://example.com:65535', 'http://example.com:65536', 'http://example.com:8a',
  'http://example.com:-1', 'http://example.com:0080', 'http://example.com:99999999999999999999',
  'ws://x:80', 'wss://x:443/', 'ws://x:443', 'ftp://x:21/', 'ftp://x:80/', 'http://[::1]:8080',
  // domains and IDNA
  'http://Bücher.example/', 'http://faß.de/', 'http://xn--a/', 'http://xn--ls8h/', 'http://-ü-/',
  'http://a\u200Db/', 'http://ab--c/', 'http://%C2%AD/', 'http://\u0661.\u0031/', 'http://Ⅷ.com',
  'http://ｅｘａｍｐｌｅ．ｃｏｍ/', 'http://a。b/', 'https://münchen.de', 'https://xn--mnchen-3ya.de',
  'https://☃.net', 'https://EXAMPLE.com./', 'https://example..com', 'https://ex%61mple.com',
  'https://a%25b.com', 'http://%E2%98%83.com/', 'http://a_b/', 'http://a*b/', 'http://a%00b/',
  'http://exa<mple.com', 'http://ex^ample.com', 'http://ex|ample.com', 'http://\u00ADexample.com/',
  'http://\u05D0\u05D1.com/', 'http://a.\u05D0/', 'http://xn--mnchen-3ya.xn--/',
  // IPv4
  'http://0x7f.1/', 'http://127.1', 'http://2130706433/', 'http://0177.0.0.1', 'http://127.0.0.1./',
  'http://1.2.3.4.5', 'http://256.0.0.1', 'http://1.2.3.256', 'http://1.2.65535', 'http://1.2.65536',
  'http://1.16777216', 'http://4294967295', 'http://4294967296', 'http://0x100000000', 'http://0xffffffff',
  'http://0x/', 'http://foo.0x', 'http://foo.09', 'http://09.com/', 'http://1.2.3.09', 'http://1.2.3.08x',
  'http://127.0.0.1.nip.io', 'http://0..0x300/', 'http://1.2.3.4../', 'http://0X7F.0.0.01/',
  'http://127.5.6.7', 'http://localhost.evil.com', 'http://LOCALHOST/', 'http://１２７.0.0.1/',
  // IPv6
  'http://[::]', 'http://[0:0:0:0:0:0:0:1]', 'http://[2001:db8::1]', 'http://[2001:DB8:0:0:1:0:0:1]',
  'http://[1:0:0:2:0:0:0:3]', 'http://[1:2:3:4:5:6:7:8]/', 'http://[::ffff:127.0.0.1]', 'http://[::1.2.3.4]',
  'http://[1:2:3:4:5:6:7:8:9]', 'http://[1::2::3]', 'http://[:1]', 'http://[1:]', 'http://[::1.2.3]',
  'http://[::01.2.3.4]', 'http://[::1.2.3.256]', 'http://[1:2:3:4:5:6:7::]', 'http://[fe80::1%25eth0]',
  'http://[::1]x', 'http://[::1', 'http://[]/', 'http://[1:2:3:4:5:6:1.2.3.4]', 'http://[1:2:3:4:5:6:7:1.2.3.4]',
  'http://[12345::]', 'http://[0:0::0:0:1]/', 'http://[1:2:3:4:5:6:7]',
  // userinfo
  'http://user@host/', 'http://user:pass@host/', 'http://us er:p@ss@host/', 'http://:pass@host/',
  'http://user:@host/', 'http://@host/', 'http://user@/', 'http://a@b@c/', 'https://user:pa%20ss@host',
  'http://u:p:q@host/', 'http://ü:ä@host/', 'http://user@host:8080/',
  // join links and other non-special schemes
  'tavro://join?server=12', 'tavro:join?server=12', 'TAVRO://Join/?server=12', 'tavro://other/join?server=12',
  'tavro://join#server=12', 'tavro:join?session=a%20b&community=Ab.Cd', 'tavro:/join?x', 'tavro:///join',
  'tavro://join:80?x', 'tavro://jo in', 'tavro://join?server=Alpha+One', 'tavro://join/?q=a b',
  'tavro://JOIN/?server=%20%2012%20', 'tavro:join?server=\u00e9&x=\'"<>`', 'tavro://[::1]/join',
  'steam://rungameid/107410', 'steam://connect/1.2.3.4:2302', 'STEAM://open/main',
  'mailto:someone@example.com', 'mailto:a b?subject=hi there#x', 'mailto:a%20b', 'urn:isbn:0451450523',
  'a:\u0001b\u007f', 'foo://EXAMPLE.com/', 'foo://ex%41mple', 'foo://ü/', 'foo://a b', 'foo://a<b',
  'foo://x:99999', 'foo://x:80/', 'foo://[::1]/', 'foo://1.2.3.4.5/', 'foo://', 'foo:///x', 'foo://@x',
  'foo://:1', 'foo://x:', 'foo://x\\a', 'sc:/.//x', 'sc://x/.//y', 'foo:/a/../..//b', 'foo:?q', 'foo:#f',
  'ftp://ftp.example.org/pub/file.txt', 'FTP://user@Example.ORG:21/',
  // file
  'file:///C:/x/../..', 'file://localhost/etc/hosts', 'file:c:\\x', 'file://host/share', 'file:///home/a b',
  'file://C|/x', 'file:', 'file:/x', 'file://LOCALHOST/x', 'file:////x', 'file:///c:/../x',
  // garbage and blanks
  '', ' ', 'not a url', '://x', 'http', 'http:', 'http://', 'http:///', '1http://x', 'a:b', '?x', '#x',
  '/path', '//host/path', '\\\\host', 'javascript:alert(1)', 'data:text/plain,hi', 'h t t p://x',
  'http://exa mple.com', '  http://example.com  ', '\u0000http://x\u001f', '\u00a0http://x',
  'http://x/a b', 'http://x/?a b', 'http://x/#a b', 'http:example.com', 'http:/example.com', 'http:\\\\x\\y',
  // tabs and line breaks inside
  'ht\ttp://ex\nample.com/p\ra\tth', 'http://example.com:8\n0/', 'http://exam\tple.com/?a\nb#c\rd',
  // paths, queries and fragments
  'HTTP://EXAMPLE.com/a/../b', 'http://x/a/./b/../../c', 'http://x/a/%2e%2E/b', 'http://x/a/.%2e',
  'http://x/..', 'http://x/a/..', 'http://x/a/.', 'http://x\\a\\b', 'http://x/a?b#c', 'http://x/?', 'http://x/#',
  'http://x/%zz', 'http://x/ä', 'http://x/{}`"<>^|', 'http://x/?\'"<>`', 'foo://x/?\'', 'http://x/#`<>" ',
  'http://x/a#b#c', 'http://x?a?b', 'http://x/\u{1F600}?\u{1F600}#\u{1F600}', 'http://x/a%2fb',
];

// Bytes of a C++ string literal: printable ASCII as is, letters beyond
// ASCII as UTF-8 text, everything else as three-digit octal escapes.
function cxx(s) {
  let out = '"';
  for (const ch of s) {
    if (ch === '"' || ch === '\\') out += '\\' + ch;
    else if (ch >= ' ' && ch <= '~') out += ch;
    else if (/\p{L}|\p{N}|\p{So}/u.test(ch) && ch.codePointAt(0) > 0x7f) out += ch;
    else for (const b of Buffer.from(ch, 'utf8')) out += '\\' + b.toString(8).padStart(3, '0');
  }
  return out + '"';
}

console.log('// Generated by url_table.js from Node ' + process.version + '; do not edit by hand.');
console.log('// {input, parses, href, host (nullptr: none), port (-1: none), pathname, search, hash}');
for (const input of inputs) {
  let u = null;
  try { u = new URL(input); } catch (e) { /* a failure row */ }
  if (!u) {
    console.log(`{${cxx(input)}sv, false, "", nullptr, -1, "", "", ""},`);
    continue;
  }
  const hasHost = u.href.slice(u.protocol.length).startsWith('//');
  const host = hasHost ? cxx(u.hostname) : 'nullptr';
  const port = u.port === '' ? -1 : Number(u.port);
  console.log(`{${cxx(input)}sv, true, ${cxx(u.href)}, ${host}, ${port}, ${cxx(u.pathname)}, ${cxx(u.search)}, ${cxx(u.hash)}},`);
}
