// Holds the metadata of a demo mod, including its identifier and timestamp.
protocol = 1;
publishedid = 0;
name = "Demo Core";
timestamp = 5249438262014938510;
