// artifact document and hash
