// Sentences fed into the NMEA protocol: assembly from byte chunks, the checksum test, the
// decoded records of the standard sentences (reference samples of NMEA 0183 with their
// published checksums) and the commands, property requests and status texts it delivers.
#include <atomic>
#include <thread>

#include "support/log_capture.h"
#include "nmea_fixture.h"

namespace nmeatest {
namespace {

// The samples carry no line end, so a test can compare them directly with the sentence of a
// delivery and append "\r\n" itself when it feeds them.
const char kGga[] = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
const char kRmc[] = "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";
const char kGsv[] = "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75";

TEST_F(NmeaProtocol, ReferenceSentencesDecodeIntoTheirRecords) {
  // The samples pass the checksum helper first, under ASSERT, so a mistyped sample stops the test
  // here instead of looking like a decoding error further down.
  for (const char* s : {kGga, kRmc, kGsv}) ASSERT_TRUE(NmeaChecksumOk(s)) << s;
  // Bytes ahead of the first "$" are skipped without spoiling the result, so the noise still gives
  // 0 and three deliveries.
  EXPECT_EQ(Feed(std::string("noise before it ") + kGga + "\r\n" + kRmc + "\r\n" + kGsv + "\r\n"),
            0);
  ASSERT_EQ(gDelivered.size(), 3u);
  for (const Delivered& d : gDelivered) EXPECT_EQ(d.type, EQkMsgNmea);

  const TQkNmeaGga& gga = gDelivered[0].nmea.gga;
  EXPECT_STREQ(gDelivered[0].nmea.address, "GPGGA");
  EXPECT_EQ(gDelivered[0].sentence, kGga);
  EXPECT_EQ(gga.time, 123519u);
  EXPECT_EQ(gga.latitudeDegrees, 48);
  EXPECT_EQ(gga.latitudeMinutes, 7);
  EXPECT_EQ(gga.latitudeFraction, 2280u);  // 0.038' = 2.280"
  EXPECT_EQ(gga.northSouth, 'N');
  EXPECT_EQ(gga.longitudeDegrees, 11);
  EXPECT_EQ(gga.longitudeMinutes, 31);
  EXPECT_EQ(gga.longitudeFraction, 0u);
  EXPECT_EQ(gga.eastWest, 'E');
  EXPECT_EQ(gga.quality, 1);
  EXPECT_EQ(gga.satellitesUsed, 8);
  EXPECT_FLOAT_EQ(gga.hdop, 0.9f);
  // The altitude is an integer in tenths of a metre: 545.4 becomes 5454.
  EXPECT_EQ(gga.altitude, 5454);

  const TQkNmeaRmc& rmc = gDelivered[1].nmea.rmc;
  EXPECT_EQ(rmc.valid, 1);
  EXPECT_EQ(rmc.latitudeFraction, 2280u);
  EXPECT_FLOAT_EQ(rmc.speed, 22.4f);
  // Compared as a double, unlike the speed: a course that had passed through a float would miss
  // 84.4 by more than this check allows.
  EXPECT_DOUBLE_EQ(rmc.course, 84.4);

  const TQkNmeaGsv& gsv = gDelivered[2].nmea.gsv;
  EXPECT_EQ(gsv.inView, 8u);
  // Sentence 1 of 2 opens the set but does not close it. Satellites follow in groups of id,
  // elevation, azimuth and SNR, so 01,40,083,46 gives svid 1 with SNR 46.
  EXPECT_EQ(gsv.first, 1);
  EXPECT_EQ(gsv.last, 0);
  const int svids[4] = {1, 2, 12, 14};
  const float snrs[4] = {46, 41, 39, 45};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(gsv.satellites[k].svid, svids[k]);
    EXPECT_FLOAT_EQ(gsv.satellites[k].snr, snrs[k]);
  }
}

TEST_F(NmeaProtocol, OtherStandardSentences) {
  struct Case {
    const char* body;
    void (*check)(const TQkNmeaSentence&);
  };
  // The bodies stand without "$" and checksum, which NmeaWithChecksum adds in the loop below. The
  // lambdas capture nothing, which lets them convert to the plain function pointer in check.
  const Case cases[] = {
      // Twelve satellites and a PDOP of 2: the DOP is not a thirteenth satellite.
      {"GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,2.0,1.0,1.7",
       [](const TQkNmeaSentence& s) {
         EXPECT_EQ(s.gsa.count, 12);
         EXPECT_EQ(s.gsa.automatic, 1);
         EXPECT_EQ(s.gsa.fixType, 3);
         EXPECT_EQ(s.gsa.satellites[11], 12);
         EXPECT_EQ(s.gsa.satellites[12], 0);
       }},
      {"GPGSA,M,2,04,,09,33",
       [](const TQkNmeaSentence& s) {
         // The list of satellites ends at its first empty field: 04 counts, while 09 and 33 behind
         // the gap do not.
         EXPECT_EQ(s.gsa.count, 1);
         EXPECT_EQ(s.gsa.automatic, 0);
       }},
      {"GPGLL,4916.45,N,12311.12,W,225444,A,A",
       [](const TQkNmeaSentence& s) {
         EXPECT_EQ(s.gll.time, 225444u);
         EXPECT_EQ(s.gll.valid, 1);
         EXPECT_EQ(s.gll.latitudeDegrees, 49);
         EXPECT_EQ(s.gll.latitudeMinutes, 16);
         // The decimals of a minute are read as four digits and multiplied by 6, which gives
         // thousandths of an arc second: .45 is 4500, and 27000 stands for 27 seconds.
         EXPECT_EQ(s.gll.latitudeFraction, 4500u * 6);
         EXPECT_EQ(s.gll.longitudeDegrees, 123);
         EXPECT_EQ(s.gll.longitudeFraction, 1200u * 6);
         EXPECT_EQ(s.gll.eastWest, 'W');
       }},
      {"GPVTG,054.7,T,034.4,M,005.5,N,010.2,K",
       [](const TQkNmeaSentence& s) {
         EXPECT_FLOAT_EQ(s.vtg.course, 54.7f);
         EXPECT_FLOAT_EQ(s.vtg.knots, 5.5f);
         EXPECT_FLOAT_EQ(s.vtg.kmh, 10.2f);
       }},
      {"GPZDA,201530.00,04,07,2002,00,00",
       [](const TQkNmeaSentence& s) {
         // The time is kept as the whole number hhmmss, so the ".00" of the field is dropped.
         EXPECT_EQ(s.zda.time, 201530u);
         EXPECT_EQ(s.zda.day, 4);
         EXPECT_EQ(s.zda.month, 7);
         EXPECT_EQ(s.zda.year, 2002);
       }},
      // Fields that do not convert stay 0; the latitude's decimals are read as written.
      {"GPGGA,xx,4807.0381,N,abc,E,,,junk,",
       [](const TQkNmeaSentence& s) {
         EXPECT_EQ(s.gga.time, 0u);
         // The leading zero of .0381 counts: the digits are 381 ten-thousandths of a minute, or
         // 2286 thousandths of a second. The bad time before it and the bad longitude after it do
         // not stop this field from being read.
         EXPECT_EQ(s.gga.latitudeFraction, 381u * 6);
         EXPECT_EQ(s.gga.longitudeDegrees, 0);
         EXPECT_EQ(s.gga.hdop, 0.0f);
       }},
  };
  for (const Case& c : cases) {
    // Deliveries pile up across calls of Feed, so the list is emptied for the size check to count
    // this case alone.
    gDelivered.clear();
    const std::string sentence = NmeaWithChecksum(c.body);
    EXPECT_EQ(Feed(sentence + "\r\n"), 0) << c.body;
    ASSERT_EQ(gDelivered.size(), 1u) << c.body;
    EXPECT_EQ(gDelivered[0].sentence, sentence);
    c.check(gDelivered[0].nmea);
  }
}

TEST_F(NmeaProtocol, OwnSentencesReadBack) {
  // ZDA is not among the sentences written by default. Without this rate the last delivery would
  // not be the ZDA record read at the end of the test.
  ASSERT_EQ(SetRate("ZDA", "1"), 0);
  // The values exercise the conversions both ways: -33.5 is written as 33 degrees 30 minutes
  // south, 350 degrees east as 10 degrees west, and 12.3 m is read back as 123 tenths.
  TQkNavResult nav = Fix(-33.5, 350.0, 12.3);
  const std::vector<std::string> lines = Sent(EQkMsgNavResult, &nav);
  std::string stream;
  for (const std::string& l : lines) stream += l + "\r\n";
  EXPECT_EQ(Feed(stream), 0);
  ASSERT_EQ(gDelivered.size(), lines.size());
  const TQkNmeaGga& gga = gDelivered[0].nmea.gga;
  EXPECT_EQ(gga.time, 123519u);
  EXPECT_EQ(gga.latitudeDegrees, 33);
  EXPECT_EQ(gga.latitudeMinutes, 30);
  EXPECT_EQ(gga.northSouth, 'S');
  EXPECT_EQ(gga.longitudeDegrees, 10);
  EXPECT_EQ(gga.eastWest, 'W');
  EXPECT_EQ(gga.altitude, 123);
  const TQkNmeaZda& zda = gDelivered.back().nmea.zda;
  EXPECT_EQ(zda.year, 2022);
  EXPECT_EQ(zda.month, 1);
  EXPECT_EQ(zda.day, 1);
}

TEST_F(NmeaProtocol, CommandsAreDeliveredAsRequests) {
  struct Case {
    const char* line;
    int result;
    u32 code;
    u32 value;
    u32 parameter;
    TQkAgpsTime step;
  };
  // Each line is followed by the expected result, code, value, parameter and step. A parameter of
  // -1 arrives as the unsigned 0xFFFFFFFF. A bias step of 5S is five seconds, while a bare 5
  // becomes 5000000 nanoseconds, that is 5 milliseconds.
  const Case cases[] = {
      {"$PQKDC,CS,0*00\r\n", 0, 2, 0, 0, {}},  // typed by hand: any checksum characters
      {"$PQKDC,SHUTDOWN,0*zz\r\n", 0, 17, 0, 0, {}},
      {"$PQKDC,ACS,3*00\r\n", 0, 31, 3, 0, {}},
      {"$PQKDC,CLE,0,-1*00\r\n", 0, 19, 0, 0xFFFFFFFFu, {}},
      {"$PQKDC,BIASINC,0,5S*00\r\n", 0, 18, 0, 0, {0, 0, 5, 0}},
      {"$PQKDC,BIASDEC,0,5*00\r\n", 0, 21, 0, 0, {0, 0, 0, 5000000}},
      {"$PQKDC,NOSUCH,0*00\r\n", EQkNotFound, 0, 0, 0, {}},
      {"$PQKDC*00\r\n", EQkNotFound, 0, 0, 0, {}},
  };
  LogCapture log;
  for (const Case& c : cases) {
    gDelivered.clear();
    EXPECT_EQ(Feed(c.line), c.result) << c.line;
    // A refused command reaches no handler, so there is no delivery to look at and the checks
    // below must be skipped.
    if (c.result < 0) {
      EXPECT_TRUE(gDelivered.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(gDelivered.size(), 1u) << c.line;
    const Delivered& d = gDelivered[0];
    EXPECT_EQ(d.type, EQkMsgCommand | kQkMessageRequest);
    EXPECT_EQ(d.code, c.code) << c.line;
    EXPECT_EQ(d.value, c.value) << c.line;
    EXPECT_EQ(d.parameter, c.parameter) << c.line;
    EXPECT_EQ(d.step.seconds, c.step.seconds) << c.line;
    EXPECT_EQ(d.step.nanoseconds, c.step.nanoseconds) << c.line;
    // The delivered sentence keeps its "$" and its checksum characters and loses only the line
    // end.
    EXPECT_EQ(d.sentence + "\r\n", c.line);
  }
  // The capture was opened before the loop and so covers the whole table; each of these lines must
  // have been logged exactly once in it.
  EXPECT_EQ(log.Count("a6b,NOSUCH"), 1u);
  EXPECT_EQ(log.Count("a6a,00000002,0"), 1u);
}

TEST_F(NmeaProtocol, PropertySentences) {
  EXPECT_EQ(Feed("$PQKDP,SET,GGA,5*00\r\n"), 0);
  EXPECT_EQ(nmea_->schedule[EQkNmeaGga].rate, 5u);
  EXPECT_TRUE(gDelivered.empty());  // the protocol's own setting never reaches the engine

  // Four sentences in one chunk give three deliveries. GET is passed on even for GGA, a name the
  // protocol handles itself when it is set, and the unknown verb is dropped without an error.
  EXPECT_EQ(Feed("$PQKDP,SET,CONFIG/TRACKING/PERIOD,2*00\r\n"
                 "$PQKDP,GET,GGA*00\r\n"
                 "$PQKDP,VAL,CONFIG/X,on*00\r\n"
                 "$PQKDP,SOMETHING,GGA,1*00\r\n"),
            0);
  ASSERT_EQ(gDelivered.size(), 3u);
  EXPECT_EQ(gDelivered[0].type, EQkMsgPropSet | kQkMessageRequest);
  EXPECT_EQ(gDelivered[0].name, "CONFIG/TRACKING/PERIOD");
  EXPECT_EQ(gDelivered[0].text, "2");
  EXPECT_EQ(gDelivered[1].type, 0x8013);
  EXPECT_EQ(gDelivered[1].name, "GGA");
  EXPECT_EQ(gDelivered[2].type, EQkMsgProperty);
  EXPECT_EQ(gDelivered[2].text, "on");
  // The rate set at the start of the test is still there, so the unknown verb with "GGA,1" changed
  // nothing.
  EXPECT_EQ(nmea_->schedule[EQkNmeaGga].rate, 5u);
}

TEST_F(NmeaProtocol, StatusAndLogSentences) {
  const std::string status = NmeaWithChecksum("PQKDS,@FN, 03,1234");
  const std::string version = NmeaWithChecksum("PQKDV,Version 0.0 Build 3 Date 13/05/2013 ");
  const std::string xlog = NmeaWithChecksum("PQKXL,S@hf,ab");
  EXPECT_EQ(Feed(status + "\r\n" + version + "\r\n" + xlog + "\r\n"), 0);
  ASSERT_EQ(gDelivered.size(), 3u);
  EXPECT_EQ(gDelivered[0].type, EQkMsgStatus);
  EXPECT_EQ(gDelivered[0].text, "FN, 03,1234");  // the "@" sounds the beep and is dropped
  // Only the text loses the "@"; the sentence is handed on as it was received.
  EXPECT_EQ(gDelivered[0].sentence, status);
  EXPECT_EQ(gDelivered[1].text, "Version 0.0 Build 3 Date 13/05/2013 ");
  EXPECT_EQ(gDelivered[2].type, EQkMsgXlog);
  EXPECT_EQ(gDelivered[2].sentence, xlog);
}

TEST_F(NmeaProtocol, SentencesArriveInAnyPieces) {
  const std::string line = std::string(kGga) + "\r\n";
  // The line has 67 bytes, so the cuts fall at 1, 8 and so on up to 64. The last one separates the
  // two checksum characters, and even then the first piece must deliver nothing.
  for (size_t cut = 1; cut < line.size(); cut += 7) {
    gDelivered.clear();
    EXPECT_EQ(Feed(line.substr(0, cut)), 0);
    EXPECT_TRUE(gDelivered.empty());
    EXPECT_EQ(Feed(line.substr(cut)), 0);
    ASSERT_EQ(gDelivered.size(), 1u) << cut;
    EXPECT_EQ(gDelivered[0].sentence, kGga);
  }
  gDelivered.clear();
  // The finest split is one byte per call. Each call must return 0, since an unfinished sentence
  // is not an error.
  for (char c : line) ASSERT_EQ(QkCommProtocolNmeaHandleIncoming(&nmea_->head, &c, 1), 0);
  EXPECT_EQ(gDelivered.size(), 1u);
  // An empty chunk is accepted even with a null pointer.
  EXPECT_EQ(QkCommProtocolNmeaHandleIncoming(&nmea_->head, nullptr, 0), 0);
}

// Each bad sentence gets its code and log line; the good ones around it are still delivered.
TEST_F(NmeaProtocol, BadInputIsRefusedAndTheGoodAroundItIsRead) {
  std::string badChecksum = kGga;
  // The true checksum is 47. The log line expected for this case carries the 48 that was received.
  badChecksum.back() = '8';
  std::string many = "GPGGA";
  for (int i = 0; i < 50; ++i) many += ",1";
  struct Case {
    std::string bytes;
    int result;
    const char* log;
  };
  // The loop adds a line end to every entry, including those that already have one. The last entry
  // gives its length of 14 because a string built from the literal alone would end at the zero
  // byte.
  const Case cases[] = {
      {badChecksum, EQkGeneralError, "a66,48"},
      {"$GPGGA,1,2,3\r\n", EQkInvalidData, "a68"},                 // no "*" before the line end
      {"$GPGGA,1,2,3*4\r\n", EQkInvalidData, "a67"},               // one checksum character
      {"$GPGGA,1,2*G1", EQkInvalidData, "a67"},                    // not hexadecimal
      {NmeaWithChecksum("GPXYZ,1"), EQkNotFound, "a69,GPXYZ"},     // unknown address
      {NmeaWithChecksum(many), EQkOutOfBounds, "a6f,50"},          // 51 fields
      {"$" + std::string(1100, 'A') + "*00", EQkOutOfBounds, "a6e,1024"},
      {std::string("$GPGGA,1\0,2*00", 14), EQkGeneralError, "a6g"},  // a zero byte
  };
  for (const Case& c : cases) {
    LogCapture log;
    gDelivered.clear();
    const std::string good = NmeaWithChecksum("PQKDS,good");
    // The bad bytes stand between two good sentences. Their error must survive the success of the
    // second one, and reading must pick up again at its "$".
    EXPECT_EQ(Feed(good + c.bytes + "\r\n" + good + "\r\n"), c.result) << c.bytes;
    EXPECT_EQ(gDelivered.size(), 2u) << c.bytes;
    EXPECT_EQ(log.Count(c.log), 1u) << c.log;
  }
  // A sentence of exactly 50 fields is read.
  gDelivered.clear();
  // Dropping the last ",1" takes the body from 51 fields to 50, the address counted as one of
  // them.
  many.resize(many.size() - 2);
  EXPECT_EQ(Feed(NmeaWithChecksum(many) + "\r\n"), 0);
  EXPECT_EQ(gDelivered.size(), 1u);
}

TEST_F(NmeaProtocol, TwoKilobyteChunksOfMixedSentences) {
  std::string chunk;
  int good = 0;
  for (int i = 0; chunk.size() < 2048; ++i) {
    // Good sentences alternate with a checksum that is not hexadecimal and with an unfinished
    // "$GPRMC," behind a zero byte. The unfinished one must not swallow the good sentence that
    // follows it.
    switch (i % 4) {
      case 0: chunk += std::string(kGga) + "\r\n"; ++good; break;
      case 1: chunk += "$GPGGA,garbage*ZZ\r\n"; break;
      case 2: chunk += "$PQKDC,CS,0*00\r\n"; ++good; break;
      case 3: chunk += std::string("junk\0$GPRMC,", 13); break;
    }
  }
  ASSERT_GE(chunk.size(), 2048u);
  LogCapture log;
  // One result stands for the whole chunk: the error of the garbage sentences remains although
  // good ones come after them.
  EXPECT_EQ(Feed(chunk), EQkInvalidData);
  EXPECT_EQ(static_cast<int>(gDelivered.size()), good);
}

TEST_F(NmeaProtocol, TheHandlersResultIsReturned) {
  gHandlerResult = 7;
  EXPECT_EQ(Feed("$PQKDC,WS,0*00\r\n"), 7);
  gHandlerResult = -15;
  // A negative result from the handler does not end the chunk. Both sentences are delivered, which
  // makes three with the one fed before, as the list is not cleared in between.
  EXPECT_EQ(Feed("$PQKDC,WS,0*00\r\n" + std::string(kGga) + "\r\n"), -15);
  EXPECT_EQ(gDelivered.size(), 3u);
  EXPECT_EQ(QkCommProtocolNmeaHandleIncoming(nullptr, "$", 1), EQkNullPointer);
}

}  // namespace
}  // namespace nmeatest

namespace nmeatest {
namespace {

// One thread sends a fix and a satellite report per entry (the output thread), another types
// rate settings (a client on the receiving thread). Every sentence stays whole, and under
// ThreadSanitizer the two share nothing unguarded.
TEST_F(NmeaProtocol, SettingsChangeWhileAnotherThreadSends) {
  std::atomic<bool> done{false};
  // The thread builds its records itself and sets done only after the last send, so the typing
  // loop below overlaps with the sending.
  std::thread output([&] {
    for (int i = 0; i < 300; ++i) {
      TQkNavResult nav = Fix(48.0, 11.0, 100.0);
      TQkSatInfoList sats{};
      sats.count = 1;
      sats.entries[0] = TQkSatInfo{7, 40.0f, 30, 120};
      SendOne(EQkMsgNavResult, &nav);
      SendOne(EQkMsgSatInfoResult, &sats);
    }
    done = true;
  });
  int typed = 0;
  while (!done) {
    // The rate runs through 1, 2 and 3 and the switch alternates, so the settings keep changing
    // under the sending thread.
    const std::string line = "$PQKDP,SET,GGA," + std::to_string(1 + typed % 3) + "*00\r\n" +
                             "$PQKDP,SET,DR-REPORT," + (typed % 2 ? "ON" : "OFF") + "*00\r\n";
    EXPECT_EQ(Feed(line), 0);
    ++typed;
  }
  output.join();
  // With the other thread finished, a last known rate is typed, so the value read back does not
  // depend on how often the loop ran.
  EXPECT_EQ(Feed("$PQKDP,SET,GGA,2*00\r\n"), 0);
  TQkVariant v{};
  ASSERT_EQ(QkCommGetParam(mgr_, "NMEA", "GGA", &v), 0);
  EXPECT_EQ(v.value.u32Value, 2u);
  // The captured output is read only after the join, when the output thread can no longer append
  // to it.
  for (const std::string& l : NmeaSplitLines(gCaptured)) ASSERT_TRUE(NmeaChecksumOk(l)) << l;
}

}  // namespace
}  // namespace nmeatest
