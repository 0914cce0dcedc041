#!/usr/bin/perl
# Turns a manual page source into the page: fills in the version and lets
# groff set Chinese text. groff breaks filled text only at blanks and puts a
# blank where two input lines meet; a Chinese sentence has no blanks and wants
# none between sentences. So, in filled text, a break point (\:) goes after
# each Chinese character, except before closing or after opening punctuation,
# and a line that ends in a Chinese character runs on into the next text line
# (\c) instead of adding a blank.
#
# Usage: render-manpage.pl VERSION SOURCE PAGE
use strict;
use warnings;
use utf8;

my ($version, $source, $page) = @ARGV;
die "usage: $0 VERSION SOURCE PAGE\n" unless defined $page;

open(my $in, '<:encoding(UTF-8)', $source) or die "$source: $!\n";
my @lines = <$in>;
close($in);
chomp(@lines);

my $cjk = qr/[\x{3000}-\x{303F}\x{3400}-\x{4DBF}\x{4E00}-\x{9FFF}\x{FF00}-\x{FFEF}]/;
my $opening = qr/[（「『“‘《〈【]/;
my $closing = qr/[。，、；：！？）」』”’》〉】,.;:!?)\s]/;

# Whether a source line is text rather than a request or a comment.
sub isText { my ($line) = @_; return defined $line && $line !~ /^[.']/; }

my $noFill = 0;
my @page;
for my $i (0 .. $#lines) {
    my $line = $lines[$i];
    $line =~ s/\@PROJECT_VERSION\@/$version/g;
    die "$source:" . ($i + 1) . ": unknown placeholder $1\n" if $line =~ /(\@[A-Z_]+\@)/;
    $noFill = 1 if $line =~ /^\.(EX|nf)\b/;
    $noFill = 0 if $line =~ /^\.(EE|fi)\b/;
    if (!$noFill && $line !~ /^\.\\"/) {
        $line =~ s/((?!$opening)$cjk)(?=.)(?!$closing)/$1\\:/g;
        my $afterTag = $i > 0 && $lines[$i - 1] =~ /^\.TP\b/;
        if (isText($line) && !$afterTag && isText($lines[$i + 1]) && $line =~ /$cjk$/) {
            $line .= $line =~ /$opening$/ ? '\c' : '\:\c';
        }
    }
    push @page, $line;
}

open(my $out, '>:encoding(UTF-8)', $page) or die "$page: $!\n";
print $out map { "$_\n" } @page;
close($out) or die "$page: $!\n";
