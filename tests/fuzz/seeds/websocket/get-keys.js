GET /keys.js HTTP/1.1
Host: bbs.example
Accept-Encoding: gzip, deflate, br

