Seeds written by a short Python script from the container layout (three raw layers version 6, one zlib layer version 3, one PPM layer version 1).
